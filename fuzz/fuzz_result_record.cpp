// A result record as the server decodes it from the bytes of one upload.
#include <QByteArray>

#include <cstdint>
#include <cstring>
#include <limits>

#include "quietmessages.h"
#include "records/result.h"
#include "transport/resultreceiver.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    installQuietMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(std::numeric_limits<int>::max()))
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    Result result;
    ResultReceiver::decodeRecord(bytes, result);
    return 0;
}

#ifdef FUZZ_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

namespace {
const uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t bigEndian32(const uint8_t *bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

// The CRC-32 of PNG chunks (and zlib): reflected, polynomial 0xEDB88320.
uint32_t crc32(const uint8_t *bytes, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Gives every whole chunk of every PNG picture in the bytes its right CRC.
void fixPngChecksums(uint8_t *data, size_t size)
{
    for (size_t start = 0; start + sizeof(pngSignature) <= size; ++start) {
        if (std::memcmp(data + start, pngSignature, sizeof(pngSignature)) != 0)
            continue;
        size_t chunk = start + sizeof(pngSignature);
        // length, type, data, CRC
        while (chunk + 12 <= size) {
            const uint32_t length = bigEndian32(data + chunk);
            if (length > size - chunk - 12)
                break;
            const uint32_t crc = crc32(data + chunk + 4, 4 + size_t(length));
            uint8_t *field = data + chunk + 8 + length;
            field[0] = uint8_t(crc >> 24);
            field[1] = uint8_t(crc >> 16);
            field[2] = uint8_t(crc >> 8);
            field[3] = uint8_t(crc);
            const bool end = std::memcmp(data + chunk + 4, "IEND", 4) == 0;
            chunk += 12 + size_t(length);
            if (end)
                break;
        }
    }
}
} // namespace

// libpng refuses a chunk whose CRC is wrong before it looks at the chunk,
// and a mutation almost never keeps a CRC right: with the CRCs mended after
// each mutation, the fuzzer reaches the picture sizes, formats and contents
// that the decoder has to bound.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int)
{
    const size_t mutated = LLVMFuzzerMutate(data, size, maxSize);
    fixPngChecksums(data, mutated);
    return mutated;
}
#endif
