// What the set-up commands of the Makefile install on a fresh Debian machine:
// "make run" what building and running need, "make test" also what the
// tests need, and the benchmarks and fuzz targets what they need besides.
// Each command runs for real against stand-ins that note what apt-get is
// asked for: dpkg-query knows no package, cmake, ctest and the program do
// nothing.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include "support/testfiles.h"

namespace {
const QString sourceDir = QStringLiteral(FARM_SOURCE_DIR);

using Packages = QSet<QString>;

const Packages buildAndRun{QStringLiteral("build-essential"), QStringLiteral("cmake"),
                           QStringLiteral("qtbase5-dev"),     QStringLiteral("qtbase5-dev-tools"),
                           QStringLiteral("libqt5webkit5-dev"), QStringLiteral("blender"),
                           QStringLiteral("ffmpeg"),          QStringLiteral("psmisc")};
// Network namespaces and their links, the farm tests' scripts, the browser
// that loads the status page, the session bus of the notification test.
const Packages tests{QStringLiteral("iproute2"), QStringLiteral("util-linux"), QStringLiteral("python3"),
                     QStringLiteral("chromium"), QStringLiteral("dbus-daemon")};
// The web benchmark's rival server.
const Packages benchmarks{QStringLiteral("nginx")};
// The fuzz targets' compiler and its fuzzer runtime.
const Packages fuzzing{QStringLiteral("clang"), QStringLiteral("libclang-rt-14-dev")};

bool writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\n" + body + '\n');
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
} // namespace

class TestSetup : public QObject
{
    Q_OBJECT

private slots:
    void installs_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<Packages>("installed");
        QTest::addColumn<Packages>("leftOut");
        QTest::newRow("make run") << QStringLiteral("run") << buildAndRun << (tests | benchmarks | fuzzing);
        QTest::newRow("make test") << QStringLiteral("test") << (buildAndRun | tests) << Packages();
        QTest::newRow("the benchmarks") << QStringLiteral("bench-deps") << (buildAndRun | tests | benchmarks)
                                        << fuzzing;
        QTest::newRow("the fuzz targets") << QStringLiteral("fuzz-deps") << (buildAndRun | tests | fuzzing)
                                          << benchmarks;
    }

    void installs()
    {
        QFETCH(QString, target);
        QFETCH(Packages, installed);
        QFETCH(Packages, leftOut);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString bin = scratch.filePath(QStringLiteral("bin"));
        const QString build = scratch.filePath(QStringLiteral("build"));
        const QString aptLog = scratch.filePath(QStringLiteral("apt-get.log"));
        QVERIFY(QDir().mkpath(bin) && QDir().mkpath(build));
        QVERIFY(writeScript(bin + QStringLiteral("/dpkg-query"), "exit 1"));
        QVERIFY(writeScript(bin + QStringLiteral("/apt-get"), "echo \"$*\" >> '" + aptLog.toUtf8() + "'"));
        QVERIFY(writeScript(bin + QStringLiteral("/id"), "echo 0"));
        QVERIFY(writeScript(bin + QStringLiteral("/cmake"), "exit 0"));
        QVERIFY(writeScript(bin + QStringLiteral("/ctest"), "exit 0"));
        QVERIFY(writeScript(build + QStringLiteral("/brenvik-renderfarm"), "exit 0"));

        QProcess make;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A "make test" around this test must not lend its own settings.
        for (const char *name : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        make.setProcessEnvironment(environment);
        make.setProcessChannelMode(QProcess::MergedChannels);
        make.start(QStringLiteral("make"), {QStringLiteral("-C"), sourceDir, QStringLiteral("BUILD_DIR=") + build,
                                            QStringLiteral("JOBS=1"), target});
        QVERIFY(make.waitForFinished(60000));
        const QByteArray output = make.readAll();
        QVERIFY2(make.exitStatus() == QProcess::NormalExit && make.exitCode() == 0, output.constData());

        Packages asked;
        for (const QString &line : TestFiles::text(aptLog).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (words.value(0) == QLatin1String("install"))
                for (const QString &word : words.mid(1))
                    if (!word.startsWith(QLatin1Char('-')))
                        asked << word;
        }
        QVERIFY2(asked.contains(installed), qPrintable(QStringList((installed - asked).values()).join(QLatin1Char(' '))
                                                       + QStringLiteral(" not installed")));
        QVERIFY2(!asked.intersects(leftOut), qPrintable(QStringList((asked & leftOut).values()).join(QLatin1Char(' '))
                                                        + QStringLiteral(" installed too")));
    }
};

QTEST_GUILESS_MAIN(TestSetup)
#include "tst_setup.moc"
