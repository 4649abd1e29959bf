// The farm key, its key file and the helpers beside it: the HMAC against
// published test vectors, the file's permissions, the once-a-minute notice
// and the "HOST[:PORT]" of a named server.
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "common/farmkey.h"
#include "common/refusalnotice.h"
#include "common/serveraddress.h"

// Feeds tables of inputs to the key, the notice and the address parser and checks both result and
// error text. QtTest runs a slot once for each row of the slot named alike with "_data" and stops
// that row at its first failed check. Only the loading tests touch the disk: keyFile() puts their
// files into one temporary directory, which goes away with the test object. The notice tests pass
// the time in as a number, so a minute costs no waiting.
class TestFarmKey : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    // Returns the path of a new file with exactly this content and mode, or an empty string if a
    // step fails; callers must check for that before using the path.
    QString keyFile(const QByteArray &content, mode_t mode)
    {
        // A new name for each call: the 0400 file of one row could not be opened for writing by
        // the next row under an ordinary account.
        static int count = 0;
        const QString path = dir.filePath(QStringLiteral("farm%1.key").arg(++count));
        QFile file(path);
        // A partial write counts as a failure too, or a row could test a shorter key than it
        // names.
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return QString();
        // Closing flushes the buffered content to the file. The mode is then set by chmod, which
        // the umask does not alter, so 0640 and 0604 arrive exactly as the rows give them.
        file.close();
        return ::chmod(QFile::encodeName(path).constData(), mode) == 0 ? path : QString();
    }

private slots:
    // HMAC-SHA-256 test cases 1 and 2 of RFC 4231.
    void tagIsHmacSha256_data()
    {
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("tag");
        QTest::newRow("20 bytes of 0x0b")
            << QByteArray(20, '\x0b') << QByteArray("Hi There")
            << QByteArray::fromHex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
        QTest::newRow("Jefe")
            << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
            << QByteArray::fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    }

    void tagIsHmacSha256()
    {
        QFETCH(QByteArray, secret);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, tag);
        const FarmKey key = FarmKey::fromSecret(secret);
        QCOMPARE(key.tag(data), tag);
        QVERIFY(key.verify(data, tag));
    }

    // The good tag belongs to the 16-character key and the text "BLENDER". The rows change either
    // the tag or the key, so verifyRefuses() must use that same text.
    void verifyRefuses_data()
    {
        const FarmKey key = FarmKey::fromSecret("0123456789abcdef");
        const QByteArray good = key.tag("BLENDER");
        QByteArray flipped = good;
        // Index 31 is the last of the 32 bytes. The 31 before it still match, so a comparison that
        // ended early would accept this tag.
        flipped[31] = static_cast<char>(flipped.at(31) ^ 1);
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<QByteArray>("tag");
        QTest::newRow("last bit flipped") << QByteArray("0123456789abcdef") << flipped;
        // The 31 bytes left are a true prefix of the good tag, so the length has to count as well.
        QTest::newRow("cut short") << QByteArray("0123456789abcdef") << good.left(31);
        QTest::newRow("empty tag") << QByteArray("0123456789abcdef") << QByteArray();
        QTest::newRow("another key") << QByteArray("0123456789abcdeF") << good;
        QTest::newRow("no key") << QByteArray() << good;
    }

    void verifyRefuses()
    {
        QFETCH(QByteArray, secret);
        QFETCH(QByteArray, tag);
        QVERIFY(!FarmKey::fromSecret(secret).verify("BLENDER", tag));
    }

    // The message is the part of the error text a refused row must contain; rows that load leave
    // it empty and load() does not read it.
    void load_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("message");
        // The blanks in front and the newline behind are not part of the key: load() expects the
        // key of the trimmed content.
        QTest::newRow("owner only") << QByteArray("  c2VjcmV0LWtleS1mb3ItdGhlLWZhcm0=\n") << 0600 << true << "";
        QTest::newRow("owner read only") << QByteArray("c2VjcmV0LWtleS1mb3ItdGhlLWZhcm0=") << 0400 << true << "";
        // One bit for group or others is enough to refuse: 040 here, 004 and 020 in the next two
        // rows. The content is that of a row that loads, so only the mode can be the reason.
        QTest::newRow("group may read") << QByteArray("c2VjcmV0LWtleS1mb3ItdGhlLWZhcm0=") << 0640 << false
                                        << "may be used by others (mode 640)";
        QTest::newRow("others may read") << QByteArray("c2VjcmV0LWtleS1mb3ItdGhlLWZhcm0=") << 0604 << false
                                         << "may be used by others (mode 604)";
        QTest::newRow("group may write") << QByteArray("c2VjcmV0LWtleS1mb3ItdGhlLWZhcm0=") << 0620 << false
                                         << "may be used by others (mode 620)";
        // Nine characters after trimming, ten before, so it is too short either way.
        QTest::newRow("too short") << QByteArray("short-key\n") << 0600 << false << "shorter than 16 characters";
        QTest::newRow("too large") << QByteArray(5000, 'k') << 0600 << false << "larger than 4096 bytes";
    }

    void load()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        QFETCH(bool, loaded);
        QFETCH(QString, message);
        const QString path = keyFile(content, static_cast<mode_t>(mode));
        // Without this a file that could not be prepared would look like a key that was refused.
        QVERIFY(!path.isEmpty());
        FarmKey key;
        QString error;
        QCOMPARE(FarmKey::load(path, key, error), loaded);
        // A refused file must leave the key unset, so that a caller does not go on with part of
        // one.
        QCOMPARE(key.isSet(), loaded);
        if (loaded) {
            QVERIFY(key == FarmKey::fromSecret(content.trimmed()));
        } else {
            QVERIFY2(error.contains(message), qPrintable(error));
            QVERIFY2(error.contains(path), qPrintable(error));
        }
    }

    void loadMissingFile()
    {
        FarmKey key;
        QString error;
        // keyFile() names its files farm1.key, farm2.key and so on, so this name does not exist in
        // the directory.
        QVERIFY(!FarmKey::load(dir.filePath(QStringLiteral("none.key")), key, error));
        QVERIFY2(error.startsWith(QStringLiteral("Cannot read the farm key file")), qPrintable(error));
        QVERIFY(!key.isSet());
    }

    void refusalNoticeOncePerHostAndMinute()
    {
        RefusalNotice notice;
        QVERIFY(notice.due(QStringLiteral("10.0.0.5"), 1000));
        QVERIFY(!notice.due(QStringLiteral("10.0.0.5"), 1000 + RefusalNotice::intervalMs - 1));
        QVERIFY(notice.due(QStringLiteral("10.0.0.6"), 2000));
        // Due again exactly one interval after the notice at 1000. The refused call one
        // millisecond earlier must not have started a new interval.
        QVERIFY(notice.due(QStringLiteral("10.0.0.5"), 1000 + RefusalNotice::intervalMs));
    }

    // Fills the list at time 0. A further host is refused at 10 although it is new, and accepted
    // once the entries of time 0 are a full interval old.
    void refusalNoticeBounded()
    {
        RefusalNotice notice;
        for (int i = 0; i < RefusalNotice::hostsLimit; ++i)
            QVERIFY(notice.due(QStringLiteral("host%1").arg(i), 0));
        QVERIFY(!notice.due(QStringLiteral("one more"), 10));
        QVERIFY(notice.due(QStringLiteral("one more"), RefusalNotice::intervalMs));
    }

    // Port 0 in the result means that the text named no port; refused texts leave host and port at
    // these empty values as well.
    void serverAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("IPv4") << "10.1.2.3" << true << "10.1.2.3" << 0;
        QTest::newRow("IPv4 and port") << "10.1.2.3:7000" << true << "10.1.2.3" << 7000;
        QTest::newRow("name") << "render-server.lab" << true << "render-server.lab" << 0;
        QTest::newRow("name and port") << "render-server:6669" << true << "render-server" << 6669;
        // A bare IPv6 address is all host: its last group "1" must not be taken for a port, which
        // needs the brackets of the next row.
        QTest::newRow("IPv6") << "fd00::1" << true << "fd00::1" << 0;
        QTest::newRow("IPv6 and port") << "[fd00::1]:7000" << true << "fd00::1" << 7000;
        QTest::newRow("blanks around") << "  10.1.2.3  " << true << "10.1.2.3" << 0;
        QTest::newRow("empty") << "" << true << "" << 0;
        // Zero is refused when written out, although it stands for "no port" in the result.
        QTest::newRow("port 0") << "10.1.2.3:0" << false << "" << 0;
        QTest::newRow("port too large") << "10.1.2.3:65536" << false << "" << 0;
        QTest::newRow("no port after colon") << "10.1.2.3:" << false << "" << 0;
        QTest::newRow("blank inside") << "render server" << false << "" << 0;
        QTest::newRow("brackets around a name") << "[server]:7000" << false << "" << 0;
    }

    void serverAddress()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, host);
        QFETCH(int, port);
        ServerAddress address;
        QString error;
        QCOMPARE(ServerAddress::parse(text, address, error), valid);
        QCOMPARE(address.host, host);
        QCOMPARE(int(address.port), port);
        QCOMPARE(error.isEmpty(), valid);
        // What text() writes must parse back to an equal address, which matters for IPv6 with a
        // port. An empty text is valid but names no server, so it has nothing to write back.
        if (valid && address.isSet()) {
            ServerAddress again;
            QVERIFY(ServerAddress::parse(address.text(), again, error));
            QVERIFY(again == address);
        }
    }
};

QTEST_APPLESS_MAIN(TestFarmKey)
#include "tst_farmkey.moc"
