// The test HTTPS host seen by a real client (libcurl trusting the host's CA): every behaviour
// other suites stand on.
#include "tovra/https_host/host.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tovra::https_host::Host;

// What one transfer gave back: code is libcurl's result for the whole transfer, status the code of
// the last response, headers the raw header lines of every response including interim ones, and
// pieces how many times libcurl handed over body data.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
    int pieces = 0;  // body callbacks
};

// One request to make; only url has no default. post is sent only when posting is true, so posting
// with an empty post still makes a POST with an empty body. The two atomic pointers are optional
// and owned by the caller, who can watch them from another thread during the transfer.
struct Call {
    std::string url;
    std::string post;  // sent as a POST body when set
    bool posting = false;
    std::vector<std::string> headers;
    // Bounds each transfer, so a host that never answers fails the test after 20 seconds instead
    // of hanging it.
    long timeout_ms = 20'000;
    std::atomic<bool>* headers_seen = nullptr;
    std::atomic<std::size_t>* body_seen = nullptr;
};

// Runs one blocking libcurl transfer that trusts the host's CA file. Both callbacks reach the
// reply and the call through the one Out passed as their user data; the header list is built
// before the transfer and freed only after it, since libcurl reads it while the transfer runs.
Reply fetch(const Host& host, Call call) {
    struct Out {
        Reply* reply;
        Call* call;
    };
    Reply reply;
    Out out{&reply, &call};
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_slist* list = nullptr;
    for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
    const std::string ca = host.ca_file().string();
    curl_easy_setopt(curl.get(), CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "HostCheck/1");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, call.timeout_ms);
    if (call.posting) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, call.post.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.post.size()));
    }
    // The unary plus turns each captureless lambda into a plain function pointer, the type
    // libcurl's variadic setopt expects for callbacks.
    curl_easy_setopt(
        curl.get(), CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* u) -> size_t {
            auto* o = static_cast<Out*>(u);
            o->reply->headers.append(p, n);
            // libcurl passes each header line alone, and a header block ends with a bare CRLF
            // line, so headers_seen turns true once the first response's headers are all in.
            if (std::string_view(p, n) == "\r\n" && o->call->headers_seen)
                *o->call->headers_seen = true;
            return n;
        });
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &out);
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* u) -> size_t {
            auto* o = static_cast<Out*>(u);
            o->reply->body.append(p, n);
            ++o->reply->pieces;
            if (o->call->body_seen) *o->call->body_seen += n;
            // Returning fewer bytes than were given would make libcurl abort the transfer.
            return n;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out);
    reply.code = curl_easy_perform(curl.get());
    // Read even when the transfer failed: a response cut short still reports the status its
    // headers carried, as the partial-file tests expect.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    return reply;
}

// A plain GET of a path under the host's base URL, every other Call field at its default.
Reply get(const Host& host, const std::string& path) {
    return fetch(host, {.url = host.base() + path});
}

// Polls pred every 5 ms for up to 20 seconds; returning false on timeout lets callers ASSERT
// instead of blocking forever.
template <class Pred>
bool wait_for(Pred pred) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each logged line is method and path, then a tab and the user agent, then a tab and the query
// only when there is one; queries keeps an empty string for a request without one, in request
// order.
TEST(HttpsHost, ServesFilesAndLogsPathAgentAndQuery) {
    Host host;
    host.put("/a/b.json", "{\"x\":1}");
    auto r = get(host, "/a/b.json?t=42&u=v");
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"x\":1}");
    EXPECT_EQ(get(host, "/a/b.json").status, 200);
    EXPECT_EQ(get(host, "/missing").status, 404);
    EXPECT_EQ(
        host.request_lines(),
        (std::vector<std::string>{"GET /a/b.json\tHostCheck/1\tt=42&u=v",
                                  "GET /a/b.json\tHostCheck/1", "GET /missing\tHostCheck/1"}));
    EXPECT_EQ(host.requests("/a/b.json"), 2);
    EXPECT_EQ(host.queries("/a/b.json"), (std::vector<std::string>{"t=42&u=v", ""}));
}

TEST(HttpsHost, PostIsRecordedWholeAndAnswersItsScript) {
    Host host;
    // Past 1 KiB libcurl asks "Expect: 100-continue" first; the host must still read it all.
    std::string body(5000, '\0');
    // Each byte is i * 7 cut to a char, so the body holds zero bytes among many values and only a
    // byte-for-byte record matches it.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    // The script's first line is the status and each further line a response header; the last
    // argument is the body.
    host.put_status("/api/report", "201\nContent-Type: application/json\nX-Trace: abc",
                    R"({"ok":true})");
    auto r =
        fetch(host, {.url = host.base() + "/api/report?k=1",
                     .post = body,
                     .posting = true,
                     .headers = {"Content-Type: application/octet-stream", "X-Token: secret-1"}});
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_NE(r.headers.find("Content-Type: application/json\r\n"), std::string::npos) << r.headers;
    EXPECT_NE(r.headers.find("X-Trace: abc\r\n"), std::string::npos) << r.headers;

    // A file at the path is the answer to a POST as to a GET; putting it drops the script.
    host.put("/api/report", "plain");
    auto second = fetch(host, {.url = host.base() + "/api/report", .post = "a=b", .posting = true});
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "plain");

    // With a method, requests counts by method and path, so both POSTs count whatever answered
    // them.
    EXPECT_EQ(host.requests("POST", "/api/report"), 2);
    EXPECT_EQ(host.requests("/api/report"), 0);  // GETs only
    auto seen = host.recorded("/api/report");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/report");
    EXPECT_EQ(seen[0].query, "k=1");
    EXPECT_EQ(seen[0].body, body);
    // Header lookup ignores case, as x-token finding X-Token shows, and an absent header gives
    // nullopt.
    EXPECT_EQ(seen[0].header("x-token"), "secret-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen[0].header("User-Agent"), "HostCheck/1");
    EXPECT_EQ(seen[0].header("X-Absent"), std::nullopt);
    EXPECT_EQ(seen[1].body, "a=b");
    EXPECT_EQ(seen[1].query, "");
}

TEST(HttpsHost, ScriptedStatusKeepsItsLocationAndEmptyBody) {
    Host host;
    host.put("/final", "done");
    // A status followed by a URL answers with that status, the URL as Location, and no body.
    host.put_status("/moved", "302 " + host.base() + "/final");
    auto r = get(host, "/moved");
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(r.body.empty());
    EXPECT_NE(r.headers.find("Location: " + host.base() + "/final\r\n"), std::string::npos);
}

TEST(HttpsHost, InterimAnswersComeFirst) {
    Host host;
    host.put("/a.bin", "body");
    // The script lists interim statuses, sent in that order ahead of the final response, then
    // header lines sent with them; Link is searched from the 103 onward, so it must follow that
    // status line.
    host.put_interim("/a.bin", "100,103\nLink: </x.css>; rel=preload");
    auto r = get(host, "/a.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body");
    const auto cont = r.headers.find("HTTP/1.1 100 ");
    const auto hints = r.headers.find("HTTP/1.1 103 ");
    const auto link = r.headers.find("Link: </x.css>; rel=preload\r\n", hints);
    const auto ok = r.headers.find("HTTP/1.1 200 ");
    ASSERT_NE(ok, std::string::npos) << r.headers;
    EXPECT_LT(cont, hints);
    EXPECT_LT(link, ok);
    // An empty script removes the interim answers.
    host.put_interim("/a.bin", "");
    EXPECT_EQ(get(host, "/a.bin").headers.find("HTTP/1.1 103 "), std::string::npos);
}

TEST(HttpsHost, DeclaredLengthWithoutBody) {
    Host host;
    // Only the length is declared: the headers carry this Content-Length but no body bytes arrive,
    // so libcurl ends with CURLE_PARTIAL_FILE and an empty body.
    host.announce_length("/big.bin", 33'554'433);
    auto r = get(host, "/big.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("Content-Length: 33554433\r\n"), std::string::npos);
    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
    EXPECT_TRUE(r.body.empty());
}

TEST(HttpsHost, StallSendsHeadersThenNothingUntilReleased) {
    Host host;
    host.put_stalled("/slow.bin", std::string(1000, 's'));
    std::atomic<bool> headers{false};
    std::atomic<std::size_t> bytes{0};
    Reply r;
    // The fetch blocks while the path is stalled, so it runs on its own thread while this one
    // watches the atomics.
    std::thread client([&] {
        r = fetch(
            host,
            {.url = host.base() + "/slow.bin", .headers_seen = &headers, .body_seen = &bytes});
    });
    ASSERT_TRUE(wait_for([&] { return headers.load(); }));
    // Give a body every chance to show up while stalled.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(bytes.load(), 0u);
    // Releasing the stall ends the response without its body: the declared 1000 bytes never
    // arrive, so the result is again a partial file.
    host.stall("/slow.bin", false);
    client.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("Content-Length: 1000\r\n"), std::string::npos);
    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
    EXPECT_TRUE(r.body.empty());
}

TEST(HttpsHost, TrickleSendsTheWholeBodyInPiecesAtTheInterval) {
    Host host;
    std::string body;
    for (int i = 0; i < 40; ++i) body += static_cast<char>('a' + i % 26);
    // Four bytes per piece every 50 ms: 40 / 4 gives 10 pieces, and the 9 pauses between them take
    // at least 450 ms.
    host.put_trickled("/t.bin", body, 4, 50ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = get(host, "/t.bin");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, body);
    // Only more than one piece is checked, since libcurl may deliver several pieces in one
    // callback.
    EXPECT_GT(r.pieces, 1);
    EXPECT_GE(took, 9 * 50ms);  // ten pieces, a pause after each
}

TEST(HttpsHost, SignedFilesCarryA512ByteSignatureTheKeyVerifies) {
    Host host;
    const std::string image(70'000, 'i');
    host.put_signed("/fw/app.bin", image);
    // The signature is served at the file's path plus .sig; 512 bytes is 4096 bits, the key size
    // checked below.
    const auto sig = get(host, "/fw/app.bin.sig");
    ASSERT_EQ(sig.status, 200);
    ASSERT_EQ(sig.body.size(), 512u);
    EXPECT_EQ(sig.body, host.signature("/fw/app.bin"));
    EXPECT_EQ(get(host, "/fw/app.bin").body, image);

    const auto der = host.public_key_der();
    // d2i_PUBKEY moves p forward, so a copy of the pointer is passed and der stays intact.
    const unsigned char* p = der.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PUBKEY(nullptr, &p, long(der.size())), EVP_PKEY_free);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 4096);
    // Checks the served signature over data with SHA-256; only a return of 1 counts as valid.
    auto verifies = [&](const std::string& data) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
        return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.body.data()),
                                sig.body.size(),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                data.size()) == 1;
    };
    EXPECT_TRUE(verifies(image));
    auto changed = image;
    // One changed byte out of 70,000 must make the check fail.
    changed[100] = 'j';
    EXPECT_FALSE(verifies(changed));

    // A second file is signed by the same key.
    host.put_signed("/fw/other.bin", "other");
    EXPECT_EQ(host.public_key_der(), der);
    EXPECT_EQ(host.signature("/fw/other.bin").size(), 512u);
}

TEST(HttpsHost, HoldKeepsRequestsWaitingUntilReleased) {
    Host host;
    host.put("/h", "held");
    // While held, requests are counted but not answered; wait_requests returns once the host has
    // seen one, so hold(false) is known to release a waiting request.
    host.hold(true);
    Reply r;
    std::thread client([&] { r = get(host, "/h"); });
    ASSERT_TRUE(host.wait_requests("/h", 1));
    host.hold(false);
    client.join();
    EXPECT_EQ(r.body, "held");
}

}  // namespace
