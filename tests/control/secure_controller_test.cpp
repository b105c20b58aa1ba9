// Our Controller in secure mode against devices over real TLS on loopback:
// requests go only to a device whose certificate is paired (checked before
// any request byte), a paired device serves every operation over one
// kept-alive connection, and pairDevice pairs with the right code only, over
// one connection that nobody sits in the middle of.
//
// The devices are doubles made here with cpp-httplib's TLS server: they
// require a client certificate like the real control server, answer the
// routes these tests use with the same JSON, and pair with the device side
// of our SPAKE2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileContents.h"
#include "LogCapture.h"
#include "Quarnel/Logger.h"
#include "ScratchDirectory.h"
#include "control/ControllerImpl.h"
#include "control/JsonCodec.h"
#include "control/Routes.h"
#include "secure/Hex.h"
#include "secure/SecureMode.h"
#include "secure/Spake2.h"
#include "secure/TlsContext.h"

using namespace Oblinor;

namespace {

// The tag the controller's log lines carry; the tests filter on it, so lines from other components
// can't satisfy or spoil an expectation.
const std::string kTag = "Oblinor.ControllerImpl";
// Shared by the device modes and the doubles' own `code`, so a test gets a wrong code by changing
// what it passes to pairDevice, never by changing the device.
const std::string kCode = "314-159-265";

// A failure is recorded with EXPECT and comes back as null, because gtest's fatal assertions can't
// be used in a function that returns a value. SetUp asserts on the modes before a test body can
// use them.
std::shared_ptr<SecureMode> openSecureMode(const std::string& directory, const std::string& code = "") {
    std::string error;
    std::shared_ptr<SecureMode> mode = SecureMode::open({directory, code}, error);
    EXPECT_TRUE(mode) << error;
    return mode;
}

// OpenSSL calls this with its own verdict on the chain. Returning 1 lets the handshake go on even
// when the chain leads to no known issuer, while the certificate stays readable on the connection
// for its fingerprint.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// Waits (up to a bound that only a broken run reaches) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps the bound at 20 seconds even if the system time is changed during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before the deadline, so one that already holds returns at once
    // without sleeping, and `done` runs about every 10 ms until then. It is called on the test's
    // thread, so what it reads must be atomic or locked.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Parses the PEM text in place through a read-only memory BIO, which lives just for this call, so
// `identity` needs to stay valid no longer than that. If the BIO can't be made or the text can't
// be parsed, the result is null, which setUp turns into a failed set-up.
X509Ptr certificateOf(const Identity& identity) {
    BioPtr bio(BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The counterpart of certificateOf for the private key, with the same null result on failure. The
// caller owns the key it gets.
KeyPtr keyOf(const Identity& identity) {
    BioPtr bio(BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A device on a loopback port: TLS 1.3 with its own identity, a client
// certificate required (any one: like the real server, the decision is made
// on the fingerprint). It counts TLS connections and requests, and answers
// the routes below; how it pairs is set by `pairing`.
class DeviceDouble {
public:
    // Fixed at construction and consulted in both start and finish. OtherChannel differs from
    // Honest in one value, the channel binding, so a failure with it comes from the binding and
    // not from the code.
    enum class Pairing {
        Honest,        // SPAKE2 with `code`, bound to the connection it runs on
        OtherChannel,  // knows the code but binds to another channel, as a relay's own connection is
        Relay,         // passes the pairing on to `relayTo` over a TLS connection of its own
        TooMany,       // 429 with Retry-After: 17
    };

    // Port 0 takes a free port; another value asks for exactly that one, which lets a second
    // device take over a first one's address. If binding fails, the member `port` is -1 and no
    // thread is started, so tests check `port` before they use the device.
    DeviceDouble(std::shared_ptr<SecureMode> identity, int port = 0, Pairing pairing = Pairing::Honest,
                 DeviceDouble* relayTo = nullptr)
        : identity(std::move(identity)), pairing(pairing), relayTo(relayTo) {
        // The callback runs inside the SSLServer constructor, so the members setUp reads must be
        // initialised by now. The constructor's parameter `identity` has been moved from at this
        // point; setUp is a member function and therefore reads the member of that name.
        server = std::make_unique<httplib::SSLServer>([this](SSL_CTX& context) { return setUp(context); });
        // High enough that the server doesn't close a connection by count in the middle of a test:
        // the busiest one sends 6 * 10 = 60 requests in all, even if a single connection carried
        // them.
        server->set_keep_alive_max_count(100);
        // Called on the server's worker threads, hence the lock. A request is recorded whatever
        // its status, by method and path without the query, so a ring change appears without its
        // parameter.
        server->set_logger([this](const httplib::Request& request, const httplib::Response&) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request.method + " " + request.path);
        });
        addRoutes();
        // The parameter hides the member of the same name, so the member is written through
        // `this`. With a given port the member is set first and put back to -1 if the bind fails.
        this->port = port == 0 ? server->bind_to_any_port("127.0.0.1") : port;
        if (port != 0 && !server->bind_to_port("127.0.0.1", port)) this->port = -1;
        if (this->port > 0) {
            // listen_after_bind blocks until stop() is called, so it needs a thread of its own.
            // Binding was done before, so the port is already known here.
            listener = std::thread([this] { server->listen_after_bind(); });
            // stop() before the server runs would leave it listening for good.
            eventually([this] { return server->is_running(); });
        }
    }
    // The join comes before the members are destroyed, since the handlers use them through `this`.
    // A device whose bind failed has no thread to join.
    ~DeviceDouble() {
        server->stop();
        if (listener.joinable()) listener.join();
    }

    // The same text goes to the controller, into the pairing and into the expected log lines, so
    // the three match exactly.
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    const std::string& fingerprint() const { return identity->identity().fingerprint; }
    // Counts finished handshakes on the device's side. With TLS 1.3 the client finishes first and
    // can already have returned to the test, so a test that sends no request must wait for this
    // number.
    int connections() const { return handshakes.load(); }
    std::vector<std::string> received() const {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    // Gives an empty string for a name that was never recorded, which is how the tests see that no
    // controller was paired.
    std::string value(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }

    // Stays -1 until the constructor has bound the socket.
    int port = -1;
    const std::string code = kCode;
    // Set it before the first fetch: the route reads it on a worker thread without taking the
    // lock.
    std::string servedFile;
    DeviceConfiguration configuration{"double", "1.2.3", "02:00:00:00:00:01", "SN-1"};

private:
    // Returning false leaves the httplib server without a usable context.
    bool setUp(SSL_CTX& context) {
        SSL_CTX_set_min_proto_version(&context, TLS1_3_VERSION);
        // Without session tickets a later connection can't resume an earlier session, so each new
        // connection goes through the full handshake, certificates included.
        SSL_CTX_set_num_tickets(&context, 0);
        const X509Ptr certificate = certificateOf(identity->identity());
        const KeyPtr key = keyOf(identity->identity());
        // The context takes its own references to the certificate and the key, so the two local
        // owners may release theirs when this function returns.
        if (!certificate || !key || SSL_CTX_use_certificate(&context, certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(&context, key.get()) != 1) {
            return false;
        }
        // The first flag makes the server ask for a certificate, the second ends the handshake
        // when the client sends none. The callback then accepts the one that was sent.
        SSL_CTX_set_verify(&context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
        // The info callback is a plain function pointer and can't capture `this`, so the device
        // travels in the context's app data and is read back there.
        SSL_CTX_set_app_data(&context, this);
        // OpenSSL reports many handshake steps here, with `where` as a bit mask. Testing the
        // single "done" bit counts each completed handshake and skips the steps before it. It runs
        // on worker threads, hence the atomic counter.
        SSL_CTX_set_info_callback(&context, [](const SSL* ssl, int where, int) {
            if ((where & SSL_CB_HANDSHAKE_DONE) != 0)
                static_cast<DeviceDouble*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))->handshakes++;
        });
        return true;
    }

    // A later value under the same name replaces the earlier one, so value() shows the last
    // request of its kind. It takes the mutex, which is not recursive, so it must not be called
    // with the lock held.
    void remember(const std::string& name, const std::string& content) {
        std::lock_guard<std::mutex> lock(mutex);
        values[name] = content;
    }

    // Leaves the status alone: a handler that refuses sets 429 or 403 itself, and a handler that
    // sets none answers 200.
    static void answerJson(httplib::Response& response, const wire::Json& body) {
        std::string text;
        std::string error;
        wire::serialize(body, text, error);
        response.set_content(text, wire::kJsonContentType);
    }

    void addRoutes() {
        server->Get(wire::pathOf(wire::RouteId::GetDeviceConfiguration),
                    [this](const httplib::Request&, httplib::Response& response) {
                        answerJson(response, wire::toJson(configuration));
                    });
        server->Put(wire::pathOf(wire::RouteId::SetDevice),
                    [this](const httplib::Request& request, httplib::Response& response) {
                        // Kept as the text that arrived, so the test compares with "1" for on and
                        // "0" for off rather than with a bool.
                        remember("ring", request.get_param_value("ring"));
                        answerJson(response, wire::Json::object());
                    });
        server->Post(wire::pathOf(wire::RouteId::SendCustomerString),
                     [this](const httplib::Request& request, httplib::Response& response) {
                         wire::Json body;
                         std::string error;
                         std::string data;
                         // A body that can't be parsed leaves `data` empty instead of failing the
                         // request; the test would then see the wrong recorded value and the wrong
                         // reply.
                         if (wire::parse(request.body, body, error)) wire::readString(body, "data", data);
                         remember("customer", data);
                         answerJson(response, wire::customerStringToJson("reply to " + data));
                     });
        server->Post(wire::pathOf(wire::RouteId::SendRealTimeLog),
                     [this](const httplib::Request& request, httplib::Response& response) {
                         // The raw body is kept without decoding, so a test searches it for the
                         // line's text instead of comparing the whole.
                         remember("log", request.body);
                         answerJson(response, wire::Json::object());
                     });
        server->Get(wire::pathOf(wire::RouteId::GetDeviceFile),
                    [this](const httplib::Request& request, httplib::Response& response) {
                        remember("fetch", request.get_param_value("name"));
                        // The name in this header is what getDeviceFile hands back and stores the
                        // file under. It differs from the "served" the test asks with, so the two
                        // can't be confused.
                        response.set_header("Content-Disposition", "attachment; filename=\"served.bin\"");
                        response.set_content(servedFile, wire::kOctetStreamContentType);
                    });
        server->Post(wire::pathOf(wire::RouteId::SendDeviceFile),
                     [this](const httplib::Request& request, httplib::Response& response) {
                         // The whole upload is kept in memory so the test can compare it byte for
                         // byte with its source.
                         remember("upload", request.body);
                         remember("upload name", request.get_header_value("Content-Disposition"));
                         answerJson(response, wire::Json::object());
                     });
        // Pairing takes two requests: start exchanges the shares and brings the device's
        // confirmation, finish carries the controller's. State kept between them belongs to one
        // connection.
        server->Post(wire::kPairingStartPath, [this](const httplib::Request& request, httplib::Response& response) {
            start(request, response);
        });
        server->Post(wire::kPairingFinishPath, [this](const httplib::Request& request, httplib::Response& response) {
            finish(request, response);
        });
    }

    // Invalid JSON, a missing member and text that isn't hex are not reported apart; a value that
    // can't be decoded comes back as "".
    static std::string hexMember(const httplib::Request& request, const char* name) {
        wire::Json body;
        std::string error;
        std::string text;
        if (wire::parse(request.body, body, error)) wire::readString(body, name, text);
        return fromHex(text).value_or("");
    }

    void start(const httplib::Request& request, httplib::Response& response) {
        // Answered before the share is read, so no SPAKE2 state exists after a refusal of this
        // kind.
        if (pairing == Pairing::TooMany) {
            response.status = 429;
            response.set_header("Retry-After", "17");
            answerJson(response, wire::Json::object());
            return;
        }
        // httplib hands out the connection as const, while the fingerprint and binding helpers
        // take it as non-const.
        SSL* ssl = const_cast<SSL*>(request.ssl);
        if (pairing == Pairing::Relay) {
            // The relay's own connection to the device, kept for the finish.
            const X509Ptr certificate = certificateOf(identity->identity());
            const KeyPtr key = keyOf(identity->identity());
            // The relay presents its own certificate, so the device sees the relay's fingerprint
            // and a second TLS channel, not the controller's. The client takes its own references
            // to certificate and key, so the locals may end with this call.
            relay = std::make_unique<httplib::SSLClient>("127.0.0.1", relayTo->port, certificate.get(), key.get());
            // Without this the relay's handshake would depend on the CA store of the machine
            // running the tests.
            relay->enable_server_certificate_verification(false);
            // The device files its pairing state under the connection, so the relay's finish has
            // to travel over the same one as its start.
            relay->set_keep_alive(true);
            httplib::Result answer = relay->Post(wire::kPairingStartPath, request.body, wire::kJsonContentType);
            if (!answer) {
                response.status = 502;
                return;
            }
            // Status and body go back unchanged. The confirmation in them was computed for the
            // relay's channel to the device, so it doesn't fit the controller's channel to the
            // relay.
            response.status = answer->status;
            response.set_content(answer->body, wire::kJsonContentType);
            return;
        }
        // The device takes role B, and both fingerprints go into the exchange, the peer's before
        // its own. The peer's is read from the live connection and not from the request, so a
        // client can't claim another certificate.
        auto party = std::make_unique<Spake2Party>(Spake2Party::Role::B, code, peerFingerprint(ssl), fingerprint());
        // An honest device derives the binding from the connection. For OtherChannel it is 32
        // bytes that have nothing to do with it, so both ends know the code and still arrive at
        // different confirmations.
        const std::string binding = pairing == Pairing::OtherChannel ? testsupport::randomBytes(32, 7) : pairingChannelBinding(ssl);
        if (!party->finish(hexMember(request, "share"), binding)) {
            response.status = 400;
            return;
        }
        // The device's confirmation goes out together with its share. The controller can therefore
        // check it first and stop, which is why a failed pairing leaves a start and no finish
        // among the received requests.
        answerJson(response, {{"share", toHex(party->share())}, {"confirm", toHex(party->myConfirmation())}});
        std::lock_guard<std::mutex> lock(mutex);
        // Stored before the handler returns, thus before the answer is sent, so a finish can't
        // arrive ahead of its party. A second start on the same connection replaces the first
        // one's party.
        parties[ssl] = std::move(party);
    }

    void finish(const httplib::Request& request, httplib::Response& response) {
        if (pairing == Pairing::Relay) {
            // A finish that had no start before it has no connection to pass it on over.
            if (!relay) {
                response.status = 403;
                return;
            }
            httplib::Result answer = relay->Post(wire::kPairingFinishPath, request.body, wire::kJsonContentType);
            response.status = answer ? answer->status : 502;
            if (answer) response.set_content(answer->body, wire::kJsonContentType);
            return;
        }
        std::unique_ptr<Spake2Party> party;
        {
            // The party is taken out under the lock and erased, so each start allows one attempt
            // at finish. The lock ends with this block because remember() further down takes the
            // same mutex and would deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            auto found = parties.find(request.ssl);
            if (found != parties.end()) {
                party = std::move(found->second);
                parties.erase(found);
            }
        }
        // Refuses both a finish without a start on this connection and a confirmation that doesn't
        // match.
        if (!party || !party->checkPeerConfirmation(hexMember(request, "confirm"))) {
            response.status = 403;
            answerJson(response, wire::Json::object());
            return;
        }
        // Recorded after the confirmation was checked, so a non-empty value proves that the device
        // accepted this controller.
        remember("paired controller", peerFingerprint(const_cast<SSL*>(request.ssl)));
        answerJson(response, {{"fingerprint", fingerprint()}});
    }

    const std::shared_ptr<SecureMode> identity;
    const Pairing pairing;
    DeviceDouble* const relayTo;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    // Atomic and outside the mutex, since it is raised from within OpenSSL's handshake while the
    // tests read it.
    std::atomic<int> handshakes{0};
    std::unique_ptr<httplib::SSLClient> relay;
    mutable std::mutex mutex;  // guards the members below
    std::vector<std::string> requests;
    std::map<std::string, std::string> values;
    // Keyed by the TLS connection, which ties a finish to the start made over that same
    // connection.
    std::map<const SSL*, std::unique_ptr<Spake2Party>> parties;
};

// Controller and devices each get a state directory and with it an identity of their own, so the
// fingerprints in the log lines tell them apart. Devices in one test may share a mode when they
// are to present the same certificate.
class SecureControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Quarnel::LoggerConfiguration quiet;
        quiet.ownOutput = false;
        quiet.level = LOG_LEVEL_DEBUG;
        Quarnel::ILogger::instance()->configure(quiet);
        Quarnel::ILogger::instance()->setOutputCallback([this](const std::string& line) { logs.add(line); });
        // The modes are opened by the member initialisers, before SetUp runs; a null one stops the
        // test here.
        ASSERT_TRUE(controllerMode && deviceMode && otherDeviceMode);
    }
    // The callback captures this fixture, so it has to be removed before the fixture and its
    // recorder are destroyed. The logger is one instance for the whole process.
    void TearDown() override { Quarnel::ILogger::instance()->setOutputCallback(nullptr); }

    std::vector<std::string> controllerLines() const { return logs.messages(kTag); }
    // Writes the pairing straight into the controller's trust store, so the tests of the
    // operations don't depend on pairDevice working.
    void trust(const DeviceDouble& device) {
        std::string error;
        ASSERT_TRUE(controllerMode->trust().add({device.fingerprint(), device.address(), 1}, error)) << error;
    }

    // Declared first, so the directory exists before the modes open inside it and is destroyed
    // after them.
    testsupport::ScratchDirectory scratch{"secure-controller"};
    std::shared_ptr<SecureMode> controllerMode = openSecureMode(scratch.sub("controller"));
    std::shared_ptr<SecureMode> deviceMode = openSecureMode(scratch.sub("device"), kCode);
    std::shared_ptr<SecureMode> otherDeviceMode = openSecureMode(scratch.sub("other"), kCode);
    testsupport::LineRecorder logs;
};

// The operations with what each returns when refused.
struct Operation {
    // Must equal the name the controller writes in its log, since the expected refusal line is
    // built from it.
    const char* name;
    std::function<int(ControllerImpl&, const std::string& address, const std::string& directory)> run;
};

// One entry for each operation whose int result shows the refusal. sendRealTimeLog is absent
// because it returns 0 even for a device that is then refused, so the test treats it apart.
std::vector<Operation> operations() {
    return {
        {"getDeviceConfiguration",
         [](ControllerImpl& c, const std::string& a, const std::string&) {
             DeviceConfiguration configuration;
             return c.getDeviceConfiguration(a, configuration);
         }},
        {"setRing", [](ControllerImpl& c, const std::string& a, const std::string&) { return c.setRing(a, true); }},
        {"sendCustomerString",
         [](ControllerImpl& c, const std::string& a, const std::string&) {
             std::string reply;
             return c.sendCustomerString(a, "hello", reply);
         }},
        {"getDeviceFile",
         [](ControllerImpl& c, const std::string& a, const std::string& directory) {
             std::string name;
             return c.getDeviceFile(a, "name", "served", directory, name);
         }},
        {"sendDeviceFile",
         [](ControllerImpl& c, const std::string& a, const std::string& directory) {
             const std::string path = directory + "/upload.bin";
             // The temporary stream is destroyed at the end of this statement, which flushes and
             // closes the file before sendDeviceFile opens it.
             std::ofstream(path, std::ios::binary) << "upload";
             return c.sendDeviceFile(a, "name", "upload", path, FILE_TYPE{});
         }},
    };
}

}  // namespace

TEST_F(SecureControllerTest, UnpairedDeviceGetsNoRequestAndOneLineNamesItsCertificate) {
    DeviceDouble device(deviceMode);
    ASSERT_GT(device.port, 0);
    ControllerImpl controller(controllerMode);
    const std::string directory = scratch.sub("unpaired");
    for (const Operation& operation : operations()) {
        SCOPED_TRACE(operation.name);
        // Cleared for each operation, so the count of one refusal below belongs to this operation
        // alone.
        logs.clear();
        EXPECT_EQ(operation.run(controller, device.address(), directory), -1);
        const std::string refusal = device.address() + " " + operation.name + " refused: the device's certificate " +
                                    device.fingerprint() + " is not paired";
        int refusals = 0;
        int errors = 0;
        for (const std::string& line : logs.snapshot()) {
            // Every line is scanned, not just the controller's, so a second refusal or a general
            // error from another component would be noticed too.
            if (line.find(" refused: ") != std::string::npos) {
                EXPECT_EQ(testsupport::messageOf(line, kTag), refusal);
                ++refusals;
            }
            if (line.find(" error:") != std::string::npos) ++errors;
        }
        EXPECT_EQ(refusals, 1);
        EXPECT_EQ(errors, 0);
    }
    // The real-time log line is refused the same way, and says so.
    logs.clear();
    // The 0 comes back before the outcome is known, so the refusal is awaited in the log instead
    // of read from the result.
    EXPECT_EQ(controller.sendRealTimeLog(device.address(), "a line"), 0);
    EXPECT_TRUE(logs.waitForText(device.address() + " sendRealTimeLog refused: the device's certificate " +
                                     device.fingerprint() + " is not paired",
                                 std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return device.connections() >= 1; }));
    // front() is evaluated on failure only, when there is an element to show; on an empty list it
    // would be undefined.
    EXPECT_TRUE(device.received().empty()) << device.received().front();
}

TEST_F(SecureControllerTest, PairedDeviceServesEveryOperationOverOneKeptAliveConnection) {
    DeviceDouble device(deviceMode);
    ASSERT_GT(device.port, 0);
    // 3 MiB and 17 bytes is 3145745, not a multiple of a power-of-two block, so a lost last piece
    // would show.
    device.servedFile = testsupport::randomBytes(3 * 1024 * 1024 + 17, 1);
    trust(device);
    ControllerImpl controller(controllerMode);
    const std::string address = device.address();

    DeviceConfiguration configuration;
    EXPECT_EQ(controller.getDeviceConfiguration(address, configuration), 0);
    EXPECT_EQ(configuration.serial_number, device.configuration.serial_number);
    EXPECT_EQ(configuration.version, device.configuration.version);

    EXPECT_EQ(controller.setRing(address, true), 0);
    EXPECT_EQ(device.value("ring"), "1");

    std::string reply;
    EXPECT_EQ(controller.sendCustomerString(address, "ping", reply), 0);
    EXPECT_EQ(device.value("customer"), "ping");
    EXPECT_EQ(reply, "reply to ping");

    const std::string directory = scratch.sub("fetched");
    std::string fileName;
    EXPECT_EQ(controller.getDeviceFile(address, "name", "served", directory, fileName), 0);
    EXPECT_EQ(fileName, "served.bin");
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
    EXPECT_TRUE(testsupport::readFile(directory + "/served.bin") == device.servedFile) << "the fetched file differs";

    const std::string upload = testsupport::randomBytes(5 * 1024 * 1024 + 3, 2);
    const std::string uploadPath = scratch.path + "/upload.bin";
    std::ofstream(uploadPath, std::ios::binary) << upload;
    EXPECT_EQ(controller.sendDeviceFile(address, "name", "upload", uploadPath, FILE_TYPE{}), 0);
    EXPECT_TRUE(device.value("upload") == upload) << "the uploaded file differs";
    // Both files went in large pieces over the same connection, which goes on.
    EXPECT_EQ(controller.setRing(address, false), 0);
    EXPECT_EQ(device.value("ring"), "0");

    // Configuration, ring on, customer string, fetch, upload and ring off make six.
    EXPECT_EQ(device.received().size(), 6u);
    EXPECT_EQ(device.connections(), 1);
    for (const std::string& line : controllerLines()) EXPECT_EQ(line.find("error"), std::string::npos) << line;
}

TEST_F(SecureControllerTest, RealTimeLogLinesShareOneConnection) {
    DeviceDouble device(deviceMode);
    ASSERT_GT(device.port, 0);
    trust(device);
    ControllerImpl controller(controllerMode);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(controller.sendRealTimeLog(device.address(), "line " + std::to_string(i)), 0);
    // The handler stores the body before the request is counted, so once three are counted the
    // recorded log is complete.
    EXPECT_TRUE(eventually([&] { return device.received().size() == 3; })) << device.received().size();
    EXPECT_NE(device.value("log").find("line 2"), std::string::npos);
    EXPECT_EQ(device.connections(), 1);
}

TEST_F(SecureControllerTest, RevokedDeviceGetsNothingMoreOnItsKeptAliveConnection) {
    DeviceDouble device(deviceMode);
    ASSERT_GT(device.port, 0);
    trust(device);
    ControllerImpl controller(controllerMode);
    EXPECT_EQ(controller.setRing(device.address(), true), 0);
    std::string error;
    // The connection opened by the first setRing is still kept at this point, so the refusal below
    // has to come from a check made for each request and not just at the handshake.
    ASSERT_TRUE(controllerMode->trust().revoke(device.fingerprint(), error)) << error;
    logs.clear();
    EXPECT_EQ(controller.setRing(device.address(), false), -1);
    EXPECT_EQ(device.received().size(), 1u);
    // Still one connection: the refused request did not lead to a new handshake.
    EXPECT_EQ(device.connections(), 1);
    EXPECT_TRUE(logs.hasMessage(kTag, device.address() + " setRing refused: the device's certificate " +
                                          device.fingerprint() + " is not paired"));
}

TEST_F(SecureControllerTest, AnotherCertificateAtAPairedAddressIsRefusedNamingBoth) {
    int port = -1;
    {
        // This block ends the paired device, which frees its port for the next one, while the
        // pairing with its address stays in the controller's trust store.
        DeviceDouble paired(deviceMode);
        ASSERT_GT(paired.port, 0);
        port = paired.port;
        trust(paired);
    }
    // The other identity on the same port: the address matches a pairing but the fingerprint
    // doesn't, which the controller logs differently from an unknown device.
    DeviceDouble impostor(otherDeviceMode, port);
    ASSERT_EQ(impostor.port, port);
    ControllerImpl controller(controllerMode);
    DeviceConfiguration configuration;
    EXPECT_EQ(controller.getDeviceConfiguration(impostor.address(), configuration), -1);
    EXPECT_TRUE(logs.hasMessage(kTag, impostor.address() +
                                          " getDeviceConfiguration refused: the device's certificate " +
                                          impostor.fingerprint() + " differs from the one paired at this address " +
                                          deviceMode->identity().fingerprint));
    // The device's side of the handshake ends when it reads our last flight.
    EXPECT_TRUE(eventually([&] { return impostor.connections() >= 1; }));
    EXPECT_TRUE(impostor.received().empty());
}

TEST_F(SecureControllerTest, PairingWithTheRightCodeTrustsTheDevice) {
    DeviceDouble device(deviceMode);
    ASSERT_GT(device.port, 0);
    ControllerImpl controller(controllerMode);
    // The code as the owner may type it.
    EXPECT_EQ(controller.pairDevice(device.address(), "314 159 265"), 0);
    EXPECT_TRUE(controllerMode->trust().trusts(device.fingerprint()));
    const std::vector<Pairing> pairings = controllerMode->trust().list();
    ASSERT_EQ(pairings.size(), 1u);
    EXPECT_EQ(pairings[0].address, device.address());
    EXPECT_GT(pairings[0].pairedAt, 1700000000);
    // The device must have seen the certificate of the controller's own identity, so both sides
    // hold the right fingerprint.
    EXPECT_EQ(device.value("paired controller"), controllerMode->identity().fingerprint);
    // Start and finish share one connection; on two, the binding and the device's stored party
    // would not fit.
    EXPECT_EQ(device.connections(), 1);
    EXPECT_EQ(device.received(), (std::vector<std::string>{"POST /v1/pairing/start", "POST /v1/pairing/finish"}));
    // And from now on it is served.
    DeviceConfiguration configuration;
    EXPECT_EQ(controller.getDeviceConfiguration(device.address(), configuration), 0);
}

TEST_F(SecureControllerTest, PairingFailsWithAWrongCodeOrSomeoneInTheMiddle) {
    struct {
        const char* what;
        std::string code;
        DeviceDouble::Pairing pairing;
    } cases[] = {
        {"wrong code", "314-159-266", DeviceDouble::Pairing::Honest},
        {"a relay pairing over its own connection", kCode, DeviceDouble::Pairing::Relay},
        {"the code known, another channel", kCode, DeviceDouble::Pairing::OtherChannel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        DeviceDouble device(deviceMode);
        ASSERT_GT(device.port, 0);
        // Declared after `device`, so it is destroyed first, while the device its relay client is
        // connected to still exists. In the wrong-code case it is never contacted.
        DeviceDouble middle(otherDeviceMode, 0, c.pairing, &device);
        ASSERT_GT(middle.port, 0);
        // With a wrong code the controller talks to the device itself, otherwise to the one in the
        // middle.
        DeviceDouble& reached = c.pairing == DeviceDouble::Pairing::Honest ? device : middle;
        ControllerImpl controller(controllerMode);
        EXPECT_EQ(controller.pairDevice(reached.address(), c.code), -1);
        // The controller's mode is shared by the three cases, so a pairing that slipped through in
        // one would also show in the next.
        EXPECT_TRUE(controllerMode->trust().list().empty());
        EXPECT_TRUE(
            logs.hasMessage(kTag, reached.address() + " pairing refused: wrong code or the connection is intercepted"));
        // Nothing after the device's confirmation failed: no finish anywhere.
        for (const DeviceDouble* d : {&device, &middle})
            for (const std::string& request : d->received()) EXPECT_EQ(request, "POST /v1/pairing/start");
        EXPECT_TRUE(device.value("paired controller").empty());
    }
}

TEST_F(SecureControllerTest, PairingRefusedForNowSaysWhenToRetry) {
    DeviceDouble device(deviceMode, 0, DeviceDouble::Pairing::TooMany);
    ASSERT_GT(device.port, 0);
    ControllerImpl controller(controllerMode);
    EXPECT_EQ(controller.pairDevice(device.address(), kCode), -1);
    EXPECT_TRUE(controllerMode->trust().list().empty());
    // The 17 comes from the device's Retry-After header, so the line also proves that the header
    // was read.
    EXPECT_TRUE(
        logs.hasMessage(kTag, device.address() + " device refuses pairing for now (too many attempts), retry in 17 s"));
}

TEST_F(SecureControllerTest, ManyThreadsShareTheKeptConnections) {
    DeviceDouble device(deviceMode);
    ASSERT_GT(device.port, 0);
    trust(device);
    ControllerImpl controller(controllerMode);
    constexpr int kThreads = 6;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                DeviceConfiguration configuration;
                // Each thread alternates between the two calls and neighbours start on different
                // ones: with round 0, thread 0 sets the ring and thread 1 reads the configuration.
                // Both kinds thus run at the same time over the shared connections.
                if ((t + round) % 2 == 0 ? controller.setRing(device.address(), true) != 0
                                         : controller.getDeviceConfiguration(device.address(), configuration) != 0)
                    ++failures;
            }
        });
    }
    // The threads hold references to the locals, so all are joined before the results are read.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(device.received().size(), static_cast<std::size_t>(kThreads * kRounds));
    // How many connections are opened depends on how many requests overlap, so the test just asks
    // for fewer than 60, which proves that some were reused.
    EXPECT_LT(device.connections(), kThreads * kRounds);
}

TEST_F(SecureControllerTest, DeviceSilentInTheHandshakeFailsTheOperation) {
    // Listening without ever accepting: the connection is made, the handshake never answered.
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and bind picks a free one, which getsockname reads back
    // below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes TCP connections into the backlog by itself, so the controller's connect
    // succeeds without an accept.
    ASSERT_EQ(::listen(sock, 4), 0);
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string silent = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ControllerImpl controller(controllerMode);
    // Returns only because the controller bounds its wait for the handshake; without a bound this
    // call would hang.
    EXPECT_EQ(controller.setRing(silent, true), -1);
    EXPECT_TRUE(logs.hasMessage(kTag, silent + " setRing error:TLS handshake failed"));
    ::close(sock);
}

TEST_F(SecureControllerTest, PlainControllerDoesNotPair) {
    DeviceDouble device(deviceMode);
    // Built without a secure mode, so it has no identity or trust store to pair with.
    ControllerImpl controller;
    EXPECT_EQ(controller.pairDevice(device.address(), kCode), -1);
    EXPECT_TRUE(device.received().empty());
}
