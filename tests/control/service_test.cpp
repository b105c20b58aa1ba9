// The route handlers in memory, without sockets: what the HTTP adapters rely
// on (no throw, 404 for unknown routes, the 500 of a body that is not JSON),
// the observer read per request, and the upload's cut-short and name rules.
#include "control/ControlService.h"
#include "control/Routes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ControlFixture.h"
#include "FileContents.h"

using namespace Oblinor;
using controltest::RecordingObserver;

namespace {

// Parses the parameters from path plus "?" and query, as from a real target: "ring=1" for
// /v1/device goes in as "/v1/device?ring=1", while r.path stays without the query. readBody is
// left unset, and the fixed address is the one that the recorded observer calls below must repeat.
ControlRequest request(const char* method, const char* path, std::string body = std::string(),
                       std::string query = std::string()) {
    ControlRequest r;
    r.method = method;
    r.path = path;
    r.body = std::move(body);
    r.parameters = wire::collectParameters(std::string(path) + (query.empty() ? "" : "?" + query), "", "");
    r.remoteAddress = "192.0.2.7";
    return r;
}

// An observer whose every callback throws.
class ThrowingObserver : public RecordingObserver {
public:
    // The line break in the message is deliberate: the text ends up in a header value, where a raw
    // one would end the header.
    int onSetRing(const std::string&, const bool&) override { throw std::runtime_error("ring\nfailed"); }
    // An int is no std::exception, so a handler that caught only that type would let this one
    // through.
    int onGetCameraConfiguration(const std::string&, CameraConfiguration&) override { throw 42; }
};

}  // namespace

TEST(ControlService, UnknownRoutesAre404AndNeedNoObserver) {
    // PUT is what /v1/device answers to elsewhere in these tests, so DELETE and GET check the
    // method, and the trailing slash of the last row checks that paths match exactly. With a null
    // observer, 404 instead of 400 shows that the route is looked up first.
    const struct {
        const char* method;
        const char* path;
    } cases[] = {{"DELETE", "/v1/device"}, {"GET", "/v1/device"}, {"PATCH", "/v1/device/log"},
                 {"GET", "/"},           {"GET", ""},            {"PUT", "/v1/device/"}};
    for (const auto& row : cases) {
        const ControlResponse response = handleControlRequest(request(row.method, row.path), nullptr, {});
        EXPECT_EQ(response.status, 404) << row.method << " " << row.path;
    }
}

TEST(ControlService, NoObserverIs400ButTheLogRoutesRun) {
    int level = -1;
    ControlHooks hooks;
    hooks.setLogLevel = [&](LOG_LEVEL l) { level = l; };
    std::string sink = "unset";
    hooks.setUdpSink = [&](const std::string& host, unsigned short port) { sink = host + ":" + std::to_string(port); };
    // Walking the route table itself puts a newly added route under the same rule without a change
    // here.
    for (const auto& route : wire::kRoutes) {
        // Whatever is neither Get nor Put is sent as POST, so a route with a further method needs
        // its own branch.
        ControlRequest r = request(route.method == wire::Method::Get ? "GET"
                                   : route.method == wire::Method::Put ? "PUT"
                                                                      : "POST",
                                   route.path, "{}", "level=3");
        const ControlResponse response = handleControlRequest(r, nullptr, hooks);
        const bool logRoute = route.id == wire::RouteId::SetLogLevel || route.id == wire::RouteId::SetLogUdpSink;
        EXPECT_EQ(response.status, logRoute ? 200 : 400) << route.path;
    }
    EXPECT_EQ(level, 3);
    // The query holds only level=3, so the sink hook gets an empty host and port 0. The start
    // value "unset" tells that apart from a hook that never ran.
    EXPECT_EQ(sink, ":0");
}

TEST(ControlService, BodiesThatAreNotJsonAre500WithTheParserMessage) {
    RecordingObserver observer;
    const ControlResponse response =
        handleControlRequest(request("PUT", "/v1/speaker/configuration", "{\n"), &observer, {});
    EXPECT_EQ(response.status, 500);
    EXPECT_TRUE(response.body.empty());
    // The name is spelled out here, while the next test uses kExceptionWhatHeader, so together
    // they pin the constant to this text.
    const std::string* what = findHeader(response.headers, "exception_what");
    ASSERT_NE(what, nullptr);
    EXPECT_EQ(what->find('\n'), std::string::npos) << *what;
    EXPECT_NE(what->find("parse_error"), std::string::npos) << *what;
    // Parsing must fail before the observer is touched; otherwise a broken body could change the
    // device halfway.
    EXPECT_TRUE(observer.calls().empty());
}

TEST(ControlService, AnObserverThatThrowsGives500AndNothingEscapes) {
    ThrowingObserver observer;
    ControlResponse response = handleControlRequest(request("PUT", "/v1/device", "", "ring=1"), &observer, {});
    EXPECT_EQ(response.status, 500);
    const std::string* what = findHeader(response.headers, kExceptionWhatHeader);
    ASSERT_NE(what, nullptr);
    // The expected text holds a backslash and an n, two characters, in place of the line break.
    EXPECT_EQ(*what, "ring\\nfailed");
    response = handleControlRequest(request("GET", "/v1/camera/configuration"), &observer, {});
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(escapeLineBreaks("a\r\nb"), "a\\r\\nb");
}

TEST(ControlService, TheRequesterAddressComesFromTheRequest) {
    RecordingObserver observer;
    handleControlRequest(request("PUT", "/v1/device", "", "key=9"), &observer, {});
    EXPECT_EQ(observer.calls(), std::vector<std::string>{"onSetKey|192.0.2.7|9"});
}

TEST(ControlService, AnUploadCutShortIsNotReportedAsStored) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char directory[] = "/tmp/oblinor-service-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    RecordingObserver observer;
    observer.receiveDirectory = directory;
    ControlRequest r = request("POST", "/v1/device/file", "", "k=v");
    // Content-Length has to stay the first entry, since the loop at the end rewrites headers[0].
    // The file name tries to climb two directories; the recorded "n.bin" shows that only its last
    // part is kept.
    r.headers = {{"content-length", "10"}, {"Content-Disposition", "attachment; filename=\"../../n.bin\""}};

    // Hands over 5 of the announced 10 bytes and then returns false, as a reader does when the
    // transfer breaks off.
    r.readBody = [](const BodyReceiver& receive) { return receive("12345", 5) && false; };
    ControlResponse response = handleControlRequest(r, &observer, {});
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(observer.calls().back(), "onReceiveDeviceFileStatus|n.bin|-1");
    // Nothing is left behind: neither the name nor the temporary file beside it.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + std::string(directory) + "')\"").c_str()), 0);

    observer.clear();
    // The same request again, now in two pieces that add up to the announced 10 bytes, so the
    // earlier failure must leave nothing that blocks a retry.
    r.readBody = [](const BodyReceiver& receive) { return receive("12345", 5) && receive("67890", 5); };
    response = handleControlRequest(r, &observer, {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(observer.calls(), (std::vector<std::string>{"onReceiveDeviceFile|192.0.2.7|k=v n.bin 10",
                                                          "onReceiveDeviceFileStatus|n.bin|0"}));
    EXPECT_EQ(testsupport::readFile(std::string(directory) + "/n.bin"), "1234567890");

    // Without a reader the body itself is the file.
    observer.clear();
    r.readBody = nullptr;
    // Ten characters, to agree with the Content-Length still in the headers. The new content must
    // replace the n.bin stored by the upload before.
    r.body = "abcdefghij";
    EXPECT_EQ(handleControlRequest(r, &observer, {}).status, 200);
    EXPECT_EQ(testsupport::readFile(std::string(directory) + "/n.bin"), "abcdefghij");

    // 2147483648 is one more than a signed 32-bit int holds. Cut to 32 bits, 4294967296 would
    // become 0 and 4294967301 would become 5, so both must be refused at full width. The twenty
    // nines do not fit 64 bits either and count as unreadable, hence 400 and not 413. The final
    // "10" shows that the request is otherwise still good.
    const struct {
        const char* length;
        int status;
    } lengths[] = {{"0", 400},           {"2147483648", 413}, {"4294967296", 413}, {"4294967301", 413},
                   {"99999999999999999999", 400}, {"x", 400}, {"10", 200}};
    for (const auto& row : lengths) {
        r.headers[0].second = row.length;
        EXPECT_EQ(handleControlRequest(r, &observer, {}).status, row.status) << row.length;
    }
    // rmdir removes only an empty directory, so the file goes first.
    std::remove((std::string(directory) + "/n.bin").c_str());
    ::rmdir(directory);
}

TEST(ControlService, TheDownloadAnnouncesTheFileWithoutReadingIt) {
    char directory[] = "/tmp/oblinor-service-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/served.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the handler looks at its size.
    std::ofstream(path, std::ios::binary) << std::string(40000, 'z');
    RecordingObserver observer;
    observer.servedPath = path;
    const ControlResponse response = handleControlRequest(request("GET", "/v1/device/file", "", "a=1&b=2"), &observer, {});
    EXPECT_EQ(response.status, 200);
    // The handler only marks the response as a file and gives its length; sending the 40000 bytes
    // is left to the caller.
    EXPECT_TRUE(response.servesFile);
    EXPECT_EQ(response.servedLength, 40000u);
    EXPECT_EQ(response.contentType, "application/octet-stream");
    const std::string* disposition = findHeader(response.headers, "Content-Disposition");
    ASSERT_NE(disposition, nullptr);
    EXPECT_EQ(*disposition, "attachment; filename=\"served.bin\"");
    EXPECT_EQ(observer.calls(), std::vector<std::string>{"onGetDeviceFile|192.0.2.7|a=1"});
    std::remove(path.c_str());
    ::rmdir(directory);
}
