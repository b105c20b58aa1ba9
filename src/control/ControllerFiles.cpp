// The controller's file transfer: getDeviceFile fetches into a directory
// through a temporary file of its own, sendDeviceFile uploads with a known
// length. Both stream in pieces of kFilePieceSize and run on the calling thread.
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "control/ControllerImpl.h"
#include "control/ControllerRequest.h"
#include "control/FileTransfer.h"
#include "control/Routes.h"
#include "engine/Log.h"
#include "engine/Utilities.h"

namespace Oblinor {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

int ControllerImpl::getDeviceFile(const std::string& address, const std::string& queryKey,
                                  const std::string& queryValue, const std::string& directory,
                                  std::string& fileName) {
    const char* operation = "getDeviceFile";
    // What a failed fetch leaves behind goes by this name; the fetch itself
    // writes to a file of its own, so that fetches into one directory never
    // see each other's bytes.
    const std::string leftoverPath = combine_path(directory, "file");
    PartFile file(directory);
    if (!file.isOpen()) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kControllerLog, "getDeviceFile error open ", leftoverPath);
        return -1;
    }
    OBLINOR_LOG(LOG_LEVEL_INFO, kControllerLog, address, " begin getDeviceFile filename=", leftoverPath);

    int result = -1;
    try {
        std::string error;
        std::unique_ptr<DeviceClient> client = clients.take(address, error);
        if (!client) {
            controller::logError(address, operation, error);
        } else {
            bool writeFailed = false;
            const httplib::Params query{{queryKey, queryValue}};
            const httplib::Headers headers{{"Content-Type", wire::kJsonContentType}};
            // The file goes to disk, so its body may be as long as it says (or
            // last until the device closes), but not chunked: chunk framing
            // counts against the client's bound on lines, which a long file
            // would pass.
            client->limitAnswers(kMaxAnswerHeadBytes);
            const auto onHead = [&client](const httplib::Response& head) {
                if (head.status != 200) {
                    client->allowMore(kMaxAnswerBodyBytes);
                } else if (head.has_header("Transfer-Encoding")) {
                    client->giveUp("ChunkedAnswer");
                    return false;
                } else {
                    client->allowMore(head.has_header("Content-Length")
                                          ? head.get_header_value<uint64_t>("Content-Length")
                                          : std::numeric_limits<uint64_t>::max());
                }
                return true;
            };
            const auto onData = [&](const char* data, std::size_t size) {
                if (!file.write(data, size)) {
                    writeFailed = true;
                    return false;
                }
                return true;
            };
            httplib::Result answer =
                client->Get(pathOf(wire::RouteId::GetDeviceFile), query, headers, onHead, onData);
            if (!file.close()) writeFailed = true;
            if (answer && answer->status == 200 && !writeFailed) {
                fileName = receivedFileName(answer->get_header_value("Content-Disposition"));
                const std::string finalPath = combine_path(directory, fileName);
                if (!file.moveTo(finalPath)) {
                    // Reporting success for a file that is not where we say would mislead the caller.
                    controller::logError(address, operation, "cannot move " + file.path() + " to " + finalPath);
                } else {
                    OBLINOR_LOG(LOG_LEVEL_INFO, kControllerLog, "getDeviceFile success ", fileName);
                    result = 0;
                }
            } else if (writeFailed) {
                controller::logError(address, operation, "cannot write " + file.path());
            } else {
                controller::logFailure(address, operation, *client, answer);
            }
            // A whole answer leaves the connection ready for another request.
            if (answer) clients.giveBack(address, std::move(client));
        }
    } catch (const std::exception& e) {
        controller::logError(address, operation, e.what());
    }
    // A failed fetch keeps what arrived under the fixed name "file", which
    // the next failed fetch into the folder replaces.
    if (result != 0) file.moveTo(leftoverPath);
    OBLINOR_LOG(LOG_LEVEL_INFO, kControllerLog, address, " end getDeviceFile filename=", leftoverPath);
    return result;
}

int ControllerImpl::sendDeviceFile(const std::string& address, const std::string& queryKey,
                                   const std::string& queryValue, const std::string& filePath,
                                   const FILE_TYPE& /*fileType*/) {
    const char* operation = "sendDeviceFile";
    FilePtr file(filePath.empty() ? nullptr : std::fopen(filePath.c_str(), "rbe"));
    if (file && !isRegularFile(file.get())) file.reset();  // a directory opens too, but has no content
    if (!file) {
        OBLINOR_LOG(LOG_LEVEL_INFO, kControllerLog, address, " sendDeviceFile error not exists ", filePath);
        return -1;
    }
    off_t length = -1;
    if (::fseeko(file.get(), 0, SEEK_END) == 0) length = ::ftello(file.get());
    std::rewind(file.get());
    const uint32_t size = length > 0 ? static_cast<uint32_t>(length) : 0;
    std::vector<char> buffer(kFilePieceSize);
    const httplib::Headers headers{{"Content-Disposition", contentDispositionFor(filePath)}};
    OBLINOR_LOG(LOG_LEVEL_INFO, kControllerLog, address, " begin sendDeviceFile size=", size, " name=", filePath);

    int result = -1;
    try {
        std::string error;
        std::unique_ptr<DeviceClient> client;
        if (length < 0 || static_cast<uint64_t>(length) > std::numeric_limits<uint32_t>::max()) {
            // The announced length is a 32-bit count: a larger file would arrive cut short.
            error = "cannot send " + filePath + ": not a file of less than 4 GiB";
        } else {
            client = clients.take(address, error);
        }
        if (!client) {
            controller::logError(address, operation, error);
        } else {
            const std::string target =
                std::string(pathOf(wire::RouteId::SendDeviceFile)) + "?" + queryKey + "=" + queryValue;
            httplib::Result answer = client->Post(
                target.c_str(), headers, size,
                [&](size_t offset, size_t, httplib::DataSink& sink) noexcept {
                    std::FILE* stream = file.get();
                    if (std::feof(stream) || std::ferror(stream) || offset >= size) return false;
                    const std::size_t wanted = std::min<std::size_t>(size - offset, kFilePieceSize);
                    if (std::fread(buffer.data(), 1, wanted, stream) != wanted) return false;
                    sink.write(buffer.data(), wanted);
                    return true;
                },
                wire::kOctetStreamContentType);
            if (answer && answer->status == 200) {
                OBLINOR_LOG(LOG_LEVEL_INFO, kControllerLog, address, " sendDeviceFile success:", filePath);
                result = 0;
            } else {
                controller::logFailure(address, operation, *client, answer);
            }
            if (answer) clients.giveBack(address, std::move(client));
        }
    } catch (const std::exception& e) {
        controller::logError(address, operation, e.what());
    }
    file.reset();
    OBLINOR_LOG(LOG_LEVEL_INFO, kControllerLog, address, " end sendDeviceFile size=", size, " name=", filePath);
    return result;
}

}  // namespace Oblinor
