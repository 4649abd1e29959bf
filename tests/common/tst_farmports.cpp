// The port numbers against the ones every installed machine uses: the other
// tests take their ports from the same header, so they would follow a changed
// number that no older machine of the farm would follow.
#include <QtTest>

#include "common/farmports.h"

class TestFarmPorts : public QObject
{
    Q_OBJECT

private slots:
    void fixedNumbers_data()
    {
        QTest::addColumn<quint16>("port");
        QTest::addColumn<quint16>("number");

        QTest::newRow("worker task, TCP") << FarmPorts::workerTask << quint16(6667);
        QTest::newRow("worker, UDP") << FarmPorts::workerUdp << quint16(6668);
        QTest::newRow("server, UDP") << FarmPorts::serverUdp << quint16(6669);
        QTest::newRow("Auto Select, UDP") << FarmPorts::autoSelectUdp << quint16(6670);
        QTest::newRow("server result, TCP") << FarmPorts::serverResult << quint16(6682);
        QTest::newRow("status page, HTTP") << FarmPorts::statusPage << quint16(8080);
    }

    void fixedNumbers()
    {
        QFETCH(quint16, port);
        QFETCH(quint16, number);
        QCOMPARE(port, number);
    }
};

QTEST_APPLESS_MAIN(TestFarmPorts)
#include "tst_farmports.moc"
