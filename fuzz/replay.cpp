// Replays a fuzz target's inputs through its entry point, without libFuzzer:
// every file of the folders the build names (FUZZ_INPUT_FOLDERS, separated by
// ':'), once each, in name order. A folder that does not exist has no inputs.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int replayed = 0;
    for (const QString &folder : QStringLiteral(FUZZ_INPUT_FOLDERS).split(QLatin1Char(':'))) {
        for (const QFileInfo &input : QDir(folder).entryInfoList(QDir::Files, QDir::Name)) {
            QFile file(input.filePath());
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(input.filePath()));
                return 1;
            }
            const QByteArray bytes = file.readAll();
            // Exactly the input's bytes, as libFuzzer hands them over.
            const std::vector<uint8_t> data(bytes.begin(), bytes.end());
            std::printf("%s (%zu bytes)\n", qPrintable(input.filePath()), data.size());
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++replayed;
        }
    }
    std::printf("%d inputs replayed\n", replayed);
    return replayed > 0 ? 0 : 1;
}
