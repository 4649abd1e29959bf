// A result record as the server decodes it from the bytes of one upload.
#include <QByteArray>

#include <cstdint>
#include <limits>

#include "transport/result.h"
#include "transport/resultreceiver.h"
#include "quietmessages.h"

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
