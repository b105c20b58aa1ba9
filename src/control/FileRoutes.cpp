#include "control/FileRoutes.h"

#include <cstdint>
#include <limits>
#include <memory>

#include "control/FileTransfer.h"
#include "control/Routes.h"
#include "engine/Log.h"
#include "engine/Utilities.h"

namespace Oblinor {

namespace {

ControlResponse refused(int status = 400) {
    ControlResponse response;
    response.status = status;
    return response;
}

}  // namespace

ControlResponse serveDeviceFile(const ControlRequest& request, ControllerObserver& observer) {
    if (request.parameters.empty()) return refused();
    const auto& [queryKey, queryValue] = request.parameters.items().front();
    std::string filePath;
    FILE_TYPE fileType{};
    observer.onGetDeviceFile(request.remoteAddress, queryKey, queryValue, filePath, fileType);

    // Only a regular file has a length to announce (a directory opens too).
    std::shared_ptr<const ServedFile> file = ServedFile::open(filePath);
    if (!file) return refused();
    // The announced length is a 32-bit count: a larger file would go out cut short.
    if (file->length() > std::numeric_limits<uint32_t>::max()) return refused();

    ControlResponse response;
    response.status = 200;
    response.headers.emplace_back("Content-Disposition", contentDispositionFor(filePath));
    response.contentType = wire::kOctetStreamContentType;
    response.servesFile = true;
    response.servedLength = static_cast<uint32_t>(file->length());
    response.servedFile = std::move(file);
    return response;
}

ControlResponse receiveDeviceFile(const ControlRequest& request, ControllerObserver& observer) {
    const std::string* lengthHeader = findHeader(request.headers, "Content-Length");
    int64_t announced = 0;
    const wire::NumberStatus parsed = wire::parseInt64(lengthHeader ? *lengthHeader : std::string(), announced);
    // A negative length is no length (and the HTTP library would read it as a huge one).
    if (parsed == wire::NumberStatus::OutOfRange || (parsed == wire::NumberStatus::Ok && announced < 0)) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, "onReceiveDeviceFile Content-Length out_of_range");
        return refused();
    }
    if (parsed == wire::NumberStatus::InvalidArgument) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, "onReceiveDeviceFile  Content-Length invalid_argument");
        return refused();
    }
    // The observer hears the size as a 32-bit signed count: a larger body
    // would be offered as its low bits and then stored whole.
    if (announced > std::numeric_limits<int32_t>::max()) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, "onReceiveDeviceFile Content-Length too large ", announced);
        return refused(413);
    }
    const int size = static_cast<int>(announced);
    if (size == 0 || request.parameters.empty()) return refused();

    const std::string* disposition = findHeader(request.headers, "Content-Disposition");
    const std::string fileName = receivedFileName(disposition ? *disposition : std::string());
    const auto& [queryKey, queryValue] = request.parameters.items().front();
    std::string directory;
    if (observer.onReceiveDeviceFile(request.remoteAddress, queryKey, queryValue, fileName, size, directory) != 0)
        return refused();

    const std::string path = combine_path(directory, fileName);
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, request.remoteAddress, " begin ReceiveDeviceFile size=", size,
                " name=", path);
    // The body goes to a temporary file beside the target, which takes the
    // target's name only once the whole body is stored: a transfer cut short
    // leaves nothing behind, and an existing file of that name stays intact.
    uint64_t written = 0;
    bool complete = false;
    {
        PartFile file(directory);
        if (!file.isOpen()) {
            OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, "onReceiveDeviceFile openfile error open ", path);
            return refused();
        }
        const BodyReceiver store = [&](const char* data, std::size_t n) {
            if (!file.write(data, n)) return false;
            written += n;
            return true;
        };
        if (request.readBody) {
            complete = request.readBody(store);
        } else {
            complete = store(request.body.data(), request.body.size());
        }
        complete = file.close() && complete && written == static_cast<uint64_t>(announced);
        if (complete && !file.moveTo(path)) {
            OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, "onReceiveDeviceFile cannot move ", file.path(), " to ", path);
            complete = false;
        }
    }  // a body that was not stored is removed here, whichever way we leave

    // A body cut short (the peer went away) or a failed write is not a stored
    // file: the observer hears -1 and the answer is 400.
    observer.onReceiveDeviceFileStatus(fileName, complete ? 0 : -1);
    ControlResponse response;
    response.status = complete ? 200 : 400;
    if (!complete)
        OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, "onReceiveDeviceFile incomplete ", path, " received=", written,
                    " of ", announced);
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, request.remoteAddress, " end ReceiveDeviceFile size=", size,
                " name=", path);
    return response;
}

}  // namespace Oblinor
