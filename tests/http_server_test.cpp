// The HTTP server layer of the built program, seen from the wire: its own
// answers to requests it refuses, connection reuse, status lines, framing of
// relayed answers, sniffing, HEAD, request bodies and header relaying. Each
// test runs one proxy in its own working directory in front of a fake remote
// and reads the proxy's answers byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

// Declares `var`, a connection to the test's proxy, or ends the test.
#define CONNECT_OR_FAIL(var)                                    \
    auto var##Connected = connect();                            \
    ASSERT_TRUE(var##Connected) << var##Connected.error().text; \
    RawClient& var = *var##Connected

namespace debcache {
namespace {

using namespace std::chrono_literals;

// The proxy's local clock is set far from GMT, on an odd offset, so that a
// Date written in local time shows up as wrong.
ProcessEnv farFromGmt() { return ProcessEnv{{{"TZ", "XYZ-5:45"}}, {}}; }

// Seconds since the epoch of an IMF-fixdate such as "Sun, 06 Nov 1994
// 08:49:37 GMT"; nullopt unless the text has exactly that form and its
// weekday and day of month agree with the calendar.
std::optional<std::time_t> parseImfFixdate(const std::string& text) {
    // Both raw strings join into one pattern, compiled once because it is static. Group 1 is the
    // weekday, 2 to 4 the date and 5 to 7 the time. Every number has a fixed width, so a day
    // written as "6" instead of "06" does not match.
    static const std::regex form(
        R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) )"
        R"((\d{2}):(\d{2}):(\d{2}) GMT$)");
    // The order must follow tm_wday, where 0 is Sunday, because the weekday check below uses it as
    // an index.
    static const std::vector<std::string> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Three letters per month make the position divided by 3 equal to tm_mon: "Nov" is found at
    // 30, which gives 10. The pattern admits only these twelve names, so the search always hits,
    // and a name cannot match across two neighbours because each starts with a capital.
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    std::tm tm{};
    tm.tm_mday = std::stoi(m[2]);
    tm.tm_mon = static_cast<int>(months.find(m[3].str()) / 3);
    // tm_year counts from 1900, so 1994 is stored as 94.
    tm.tm_year = std::stoi(m[4]) - 1900;
    tm.tm_hour = std::stoi(m[5]);
    tm.tm_min = std::stoi(m[6]);
    tm.tm_sec = std::stoi(m[7]);
    // timegm carries an hour of 25 or a minute of 70 over into the next unit instead of failing,
    // so such values are turned away first. Second 60 is let through because leap seconds are
    // written that way.
    if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return std::nullopt;
    // timegm reads the fields as UTC, whereas mktime would apply the time zone of the machine that
    // runs the test.
    std::time_t t = ::timegm(&tm);
    std::tm back{};
    ::gmtime_r(&t, &back);
    // An impossible date comes back changed: 31 Feb 2001 is normalised to 3 Mar, and 3 differs
    // from 31. The weekday in the text played no part in the conversion, so comparing it with the
    // computed one is a separate check.
    if (back.tm_mday != std::stoi(m[2]) || days[static_cast<size_t>(back.tm_wday)] != m[1].str()) return std::nullopt;
    return t;
}

// Checks that an answer carries exactly one Date, in IMF-fixdate form and
// close to the test's own clock.
void expectFreshDate(const RawResponse& r, const std::string& what) {
    auto values = r.headerValues("Date");
    // A failed ASSERT in this helper returns from the helper alone. The calling test is marked as
    // failed but goes on with its next statement.
    ASSERT_EQ(values.size(), 1u) << what << ": " << r.rawHead;
    auto when = parseImfFixdate(values[0]);
    ASSERT_TRUE(when) << what << ": not an IMF-fixdate: " << values[0];
    // Two minutes allow for a slow machine. The proxy's zone is 5 h 45 min, or 20700 seconds, away
    // from GMT, so local time labelled as GMT lands far outside this margin.
    EXPECT_LE(std::abs(static_cast<long long>(*when - std::time(nullptr))), 120) << what << ": " << values[0];
}

// Values of the fields whose name is exactly `name`, case included.
std::vector<std::string> exactValues(const RawResponse& r, std::string_view name) {
    std::vector<std::string> out;
    // Values keep the order in which the fields stand in the answer, so tests can check the order
    // of repeated fields as well as their spelling.
    for (const auto& [n, v] : r.headers)
        if (n == name) out.push_back(v);
    return out;
}

// Whole copies of the unit are appended until the size is reached, then the surplus is cut: a
// 20-byte unit and size 2049 give 103 copies, 2060 bytes, trimmed to 2049. Size 0 gives an empty
// string. The unit must not be empty, or the loop would not end for any other size.
std::string repeatText(std::string_view unit, size_t size) {
    std::string out;
    while (out.size() < size) out.append(unit);
    out.resize(size);
    return out;
}

// Splits a body into pieces of at most `piece` bytes, one chunk each.
std::vector<std::string> pieces(const std::string& body, size_t piece) {
    std::vector<std::string> out;
    // substr stops at the end of the body, so the last piece may be shorter: 2049 bytes in pieces
    // of 700 give 700, 700 and 649. An empty body gives no pieces at all. A piece size of 0 would
    // loop forever on a body that is not empty.
    for (size_t at = 0; at < body.size(); at += piece) out.push_back(body.substr(at, piece));
    return out;
}

// GoogleTest builds a new fixture object for each test, so cache directory, fake remote and proxy
// are not shared between tests. A test first tells `up` how to answer, then talks to the proxy
// through `connect` and `exchange`, and finally compares the access log and the requests that `up`
// recorded.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(up.port()); }

    // The port is a parameter so that a derived fixture can put something other than `up` behind
    // the proxy. A failed ASSERT here leaves only this function, but since it is reached from
    // SetUp, GoogleTest then skips the test body.
    void start(int remotePort) {
        remotePort_ = remotePort;
        auto started = StartProxy(work, remotePort, {}, farFromGmt());
        ASSERT_TRUE(started) << started.error().text;
        proxy = std::move(*started);
    }

    // The remote as the access log names it.
    std::string remote() const { return "127.0.0.1:" + std::to_string(remotePort_); }

    // Each call opens a new connection, so a test that checks reuse has to keep hold of the one it
    // got.
    Result<RawClient> connect() const { return RawClient::Connect(proxy.port); }

    // A request with the proxy as Host, extra header lines (each ending in
    // CRLF) and an optional body.
    std::string request(std::string_view method, std::string_view target, std::string_view extra = "",
                        std::string_view body = "") const {
        // No framing header is added for the body. A caller that passes one must put
        // Content-Length or Transfer-Encoding into `extra`, or the server would take the body for
        // the start of another request.
        std::string out(method);
        out.append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(proxy.hostPort()).append("\r\n");
        out.append(extra).append("\r\n").append(body);
        return out;
    }
    std::string get(std::string_view target, std::string_view extra = "") const {
        return request("GET", target, extra);
    }

    // `head` must be true for a HEAD request. Its answer may state a Content-Length although no
    // body follows, and the reader would otherwise wait for those bytes.
    static Result<RawResponse> exchange(RawClient& c, std::string_view bytes, bool head = false) {
        // A failed send ends the exchange without reading. Tests in which the server may close
        // before it has taken the whole request call send and readResponse themselves, so that the
        // answer is still read.
        if (auto sent = c.send(bytes); !sent) return std::unexpected(sent.error());
        return c.readResponse(head);
    }

    // Waits for a complete access-log line.
    bool waitForLog(const std::string& line) { return proxy.process->waitForStdout(line + "\n"); }

    // Waits for a complete access-log line that starts with prefix; returns it.
    std::optional<std::string> waitForLogStarting(const std::string& prefix) {
        // The log is written by another process, so its line may turn up after the client already
        // has the answer. The loop looks again every 20 ms until the default timeout.
        auto deadline = testio::After(testio::kDefaultTimeout);
        while (testio::Clock::now() < deadline) {
            for (const std::string& line : accessLines())
                if (line.starts_with(prefix)) return line;
            // The lines are searched before this test, so text already captured from a process
            // that has since ended is still found. Once it has ended, waiting longer is pointless.
            if (!proxy.process->alive()) break;
            std::this_thread::sleep_for(20ms);
        }
        // Reached both on timeout and when the proxy has ended without printing such a line.
        return std::nullopt;
    }

    // Complete access-log lines so far, without their line feeds.
    std::vector<std::string> accessLines() const {
        std::vector<std::string> out;
        std::string text = proxy.process->stdoutText();
        size_t at = 0;
        // Only text up to a line feed is taken. A line still being written has no line feed yet,
        // so it is left for a later call instead of being returned in part.
        for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string line = text.substr(at, nl - at);
            // Other output of the proxy is left out, so tests can compare the whole list. The
            // prefix also covers HEAD and POST requests, which are logged as GET.
            if (line.starts_with("GET (")) out.push_back(line);
        }
        return out;
    }

    // Members are destroyed in reverse order: first the proxy, then the remote it talks to, then
    // the directory it works in. Keep the declarations in this order.
    TempDir work;
    FakeUpstream up;
    RunningProxy proxy;
    // Kept apart from `up` because `remote` must name the port the proxy was really given, which
    // differs in a fixture that replaces SetUp.
    int remotePort_ = 0;
};

// --- The server's own answers -------------------------------------------

// Refusals that end the connection with a short text body. Their bytes are
// fixed: status line, Content-Type, Connection: close, the text, the close.
TEST_F(HttpServerTest, RefusedRequestsGetExactAnswersAndNeverReachTheHandler) {
    const std::string host = "Host: " + proxy.hostPort() + "\r\n";
    // Heads are compared as a whole, so this text also demands that these refusals carry neither a
    // Date nor a Content-Length. An added field or a changed order fails the test.
    const std::string bad =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string wantHead;
        std::string wantBody;
    };
    // The first case needs a block over 1 MiB + 4096 bytes, and its X-Big value alone is already
    // 1024 bytes longer than that. The others are short and each breaks one rule of the request
    // syntax or framing. A missing Host and an unknown transfer coding have texts of their own,
    // the rest share `bad`.
    const std::vector<Case> cases = {
        {"header block over 1 MiB + 4096",
         "GET /pool/a.deb HTTP/1.1\r\n" + host + "X-Big: " + std::string((1 << 20) + 4096 + 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n",
         "431 Request Header Fields Too Large"},
        {"request line without spaces", "GARBAGE\r\n" + host + "\r\n", bad, "400 Bad Request"},
        {"request line with an unknown protocol", "GET /pool/a.deb BOGUS/1.1\r\n" + host + "\r\n", bad,
         "400 Bad Request"},
        {"header line without a colon", "GET /pool/a.deb HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n", bad,
         "400 Bad Request"},
        {"two Host lines", "GET /pool/a.deb HTTP/1.1\r\n" + host + "Host: other.example\r\n\r\n", bad,
         "400 Bad Request"},
        {"Content-Length not a number", "POST /pool/a.deb HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", bad,
         "400 Bad Request"},
        {"Content-Length too large for any integer",
         "POST /pool/a.deb HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", bad,
         "400 Bad Request"},
        {"two different Content-Lengths",
         "POST /pool/a.deb HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", bad,
         "400 Bad Request"},
        {"HTTP/1.1 without Host", "GET /pool/a.deb HTTP/1.1\r\nUser-Agent: t\r\n\r\n",
         "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n",
         "400 Bad Request: missing required Host header"},
        {"transfer coding gzip", "POST /pool/a.deb HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
         "Unsupported transfer encoding"},
    };
    // Each case gets its own connection because the refusal before it ended the previous one.
    for (const Case& c : cases) {
        CONNECT_OR_FAIL(client);
        // The server may close before it has taken a long request in full;
        // its answer is read all the same.
        (void)client.send(c.request);
        auto r = client.readResponse();
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->rawHead, c.wantHead) << c.name;
        EXPECT_EQ(r->body, c.wantBody) << c.name;
        // Without a Content-Length the close is the only end of the body, so the reader must have
        // seen it by the time it returns.
        EXPECT_TRUE(r->closedAfter) << c.name;
    }

    // Expect other than 100-continue: an empty answer, then the close.
    {
        CONNECT_OR_FAIL(client);
        auto r = exchange(client, get("/pool/a.deb", "Expect: something-else\r\n"));
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->statusLine, "HTTP/1.1 417 Expectation Failed");
        // This refusal does state a length, so the reader can finish before the close arrives.
        // That is why the close is asked for separately below.
        EXPECT_EQ(r->headerValues("Content-Length"), std::vector<std::string>{"0"});
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_EQ(r->body, "");
        EXPECT_TRUE(client.isClosedByPeer());
    }

    // OPTIONS * is answered on the spot and the connection stays usable.
    {
        up.serveFiles({{"/pool/after-options.deb", "after"}});
        CONNECT_OR_FAIL(client);
        auto r = exchange(client, request("OPTIONS", "*"));
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r->headerValues("Content-Length"), std::vector<std::string>{"0"});
        // In HTTP/1.1 a connection persists unless told otherwise, so no Connection field means it
        // stays open. The request that follows on the same client proves it.
        EXPECT_FALSE(r->has("Connection"));
        EXPECT_EQ(r->body, "");
        auto next = exchange(client, get("/pool/after-options.deb"));
        ASSERT_TRUE(next) << next.error().text;
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(next->body, "after");
    }

    // Every answer above was out before this request was sent, so a log line
    // or a remote request from any of them would already be there.
    const std::string last = "GET (cache miss): " + remote() + "/pool/after-options.deb -> 200";
    ASSERT_TRUE(waitForLog(last));
    // Comparing the complete list shows that neither the refusals nor OPTIONS * left a line in the
    // access log.
    EXPECT_EQ(accessLines(), std::vector<std::string>{last});
    auto seen = up.requests();
    // The single request is the GET after OPTIONS, so nothing from the refused requests reached
    // the remote.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/pool/after-options.deb");
}

// Below the limit a long header block is an ordinary request, however its
// bytes are spread over the fields. A Host line is not forwarded, so it can
// bring the block close to the limit without burdening the remote.
// A single field of 64 KiB or more must not trip any per-field limit.
TEST_F(HttpServerTest, LongHeaderBlocksUnderTheLimitAreServed) {
    // 102400 bytes, well past the 64 KiB at which a per-field limit might strike.
    const std::string bigValue = repeatText("0123456789", 100 * 1024);
    std::string hugeHost = "GET /pool/big-host.deb HTTP/1.1\r\nHost: ";
    // 1050624 bytes, which is 2048 below the limit of 1 MiB + 4096 that the refusal test goes
    // beyond.
    const size_t total = (1 << 20) + 2048;
    // The 4 bytes taken off are the closing CRLF CRLF. The request line and "Host: " take 39
    // bytes, so 1050624 - 39 - 4 = 1050581 letters fill the rest. The assertion below guards this
    // sum if the path is changed.
    hugeHost.append(total - hugeHost.size() - 4, 'h').append("\r\n\r\n");
    ASSERT_EQ(hugeHost.size(), total);
    struct Case {
        std::string name;
        std::string target;
        std::string request;
        std::string forwarded;  // the X-Big value the remote must receive
    };
    const std::vector<Case> cases = {
        {"Host line filling the block to 1 MiB + 2048", "/pool/big-host.deb", hugeHost, ""},
        {"one field of 100 KiB", "/pool/big-field.deb", get("/pool/big-field.deb", "X-Big: " + bigValue + "\r\n"),
         bigValue},
    };
    up.serveFiles({{"/pool/big-host.deb", "served"}, {"/pool/big-field.deb", "served"}});
    for (const Case& c : cases) {
        // Requests of the previous case are dropped so that the count of 1 and the first entry
        // below belong to this case.
        up.clearRequests();
        CONNECT_OR_FAIL(client);
        auto r = exchange(client, c.request);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << c.name;
        EXPECT_EQ(r->body, "served") << c.name;
        EXPECT_TRUE(waitForLog("GET (cache miss): " + remote() + c.target + " -> 200")) << c.name;
        ASSERT_EQ(up.requestCount(), 1u) << c.name;
        // For the Host case the wanted value is empty, which stands for an X-Big field that is
        // absent.
        EXPECT_EQ(up.requests()[0].header("X-Big"), c.forwarded) << c.name;
    }
}

// HTTP/1.0 does not require a Host field, while the same omission in HTTP/1.1 is refused with 400.
// The answer takes the client's version, and the remote still receives a Host, namely its own
// address.
TEST_F(HttpServerTest, Http10RequestWithoutHostIsServed) {
    up.serveFiles({{"/pool/old.deb", "old client"}});
    CONNECT_OR_FAIL(client);
    auto r = exchange(client, "GET /pool/old.deb HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "old client");
    EXPECT_TRUE(waitForLog("GET (cache miss): " + remote() + "/pool/old.deb -> 200"));
    ASSERT_EQ(up.requestCount(), 1u);
    EXPECT_EQ(up.requests()[0].header("Host"), remote());
}

// --- Keep-alive and pipelining ------------------------------------------

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
    up.serveFiles({{"/pool/p.deb", "package bytes"}, {"/dists/stable/Release", "release text"}});
    CONNECT_OR_FAIL(client);
    // All three requests go out in one send, before any answer is read. The server must keep the
    // bytes that follow the first request and must not mix or reorder the answers.
    ASSERT_TRUE(client.send(get("/pool/p.deb") + get("/pool/p.deb") + get("/dists/stable/Release")));

    // The second request can be a hit only if the first answer has been stored by the time the
    // second is handled, so the expected log also depends on handling in order.
    const std::vector<std::string> bodies = {"package bytes", "package bytes", "release text"};
    for (size_t i = 0; i < bodies.size(); ++i) {
        auto r = client.readResponse();
        ASSERT_TRUE(r) << i << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << i;
        EXPECT_EQ(r->body, bodies[i]) << i;
        EXPECT_FALSE(r->closedAfter) << i;
    }
    const std::vector<std::string> want = {
        "GET (cache miss): " + remote() + "/pool/p.deb -> 200",
        "GET (cache hit): " + remote() + "/pool/p.deb -> 200",
        "GET (no cache): " + remote() + "/dists/stable/Release -> 200",
    };
    // Once the last line is there the earlier ones must be too, so the full list can be compared
    // at once.
    ASSERT_TRUE(waitForLog(want.back()));
    EXPECT_EQ(accessLines(), want);
    // One fetch for p.deb and one for Release. The hit in between asked the remote for nothing.
    EXPECT_EQ(up.requestCount(), 2u);

    // After three pipelined answers the connection must still take a request sent on its own.
    auto again = exchange(client, get("/pool/p.deb"));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->body, "package bytes");
}

// Both the relayed path and the file path honour the client's close.
TEST_F(HttpServerTest, ConnectionCloseFromClientIsHonoured) {
    up.serveFiles({{"/pool/c.deb", "closing"}});
    // The order matters: the first round stores the file and the second is served from it. The
    // words serve only as labels for failures.
    for (std::string kind : {"miss", "hit"}) {
        CONNECT_OR_FAIL(client);
        auto r = exchange(client, get("/pool/c.deb", "Connection: close\r\n"));
        ASSERT_TRUE(r) << kind << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << kind;
        EXPECT_EQ(r->body, "closing") << kind;
        EXPECT_EQ(r->headerValues("Connection"), std::vector<std::string>{"close"}) << kind;
        // A length or a last chunk lets the reader finish before the close has arrived, so either
        // sign of the close counts.
        EXPECT_TRUE(r->closedAfter || client.isClosedByPeer()) << kind;
    }
    // Proves that the second round really took the file path and was not fetched again.
    EXPECT_TRUE(waitForLog("GET (cache hit): " + remote() + "/pool/c.deb -> 200"));
}

// --- Status line ---------------------------------------------------------

TEST_F(HttpServerTest, StatusLineCarriesTheServersOwnPhrase) {
    struct Case {
        std::string name;
        std::string remoteStatusLine;
        std::string version;
        std::string want;
        std::string logged;
    };
    // The code comes from the remote, while its phrase is replaced: "404 Nope" becomes "404 Not
    // Found". A code without a known phrase gets "status code" and its number, as in "299 status
    // code 299". The version follows the client, and the log shows the number alone.
    const std::vector<Case> cases = {
        {"remote's own 404 phrase", "HTTP/1.1 404 Nope", "HTTP/1.1", "HTTP/1.1 404 Not Found", "404"},
        {"remote's own 200 phrase", "HTTP/1.1 200 Fine By Me", "HTTP/1.1", "HTTP/1.1 200 OK", "200"},
        {"unknown code", "HTTP/1.1 299 Whatever", "HTTP/1.1", "HTTP/1.1 299 status code 299", "299"},
        {"unknown 5xx code", "HTTP/1.1 599 Odd", "HTTP/1.1", "HTTP/1.1 599 status code 599", "599"},
        {"teapot", "HTTP/1.1 418 Short And Stout", "HTTP/1.1", "HTTP/1.1 418 I'm a teapot", "418"},
        {"misdirected", "HTTP/1.1 421 Wrong Door", "HTTP/1.1", "HTTP/1.1 421 Misdirected Request", "421"},
        {"too many", "HTTP/1.1 429 Slow Down", "HTTP/1.1", "HTTP/1.1 429 Too Many Requests", "429"},
        {"remote without a phrase", "HTTP/1.1 503", "HTTP/1.1", "HTTP/1.1 503 Service Unavailable", "503"},
        {"HTTP/1.0 client", "HTTP/1.1 404 Nope", "HTTP/1.0", "HTTP/1.0 404 Not Found", "404"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The handler refers to this round's case, so it must be set anew before each request.
        up.setHandler([&](const UpstreamRequest&, UpstreamConn& conn) {
            conn.send(c.remoteStatusLine + "\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbody");
        });
        // A path of its own makes each case a miss. With a shared path a stored answer could be
        // served and the remote's status line would not be seen.
        const std::string path = "/pool/status-" + std::to_string(i) + ".deb";
        CONNECT_OR_FAIL(client);
        auto r = exchange(client, "GET " + path + " " + c.version + "\r\nHost: " + proxy.hostPort() + "\r\n\r\n");
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->statusLine, c.want) << c.name;
        EXPECT_EQ(r->body, "body") << c.name;
        EXPECT_TRUE(waitForLog("GET (cache miss): " + remote() + path + " -> " + c.logged)) << c.name;
    }
}

// --- Date ----------------------------------------------------------------

TEST_F(HttpServerTest, EveryAnswerCarriesAnImfFixdate) {
    up.serveFiles({{"/pool/d.deb", "dated"}, {"/dists/stable/InRelease", "index"}});
    CONNECT_OR_FAIL(client);
    // The first two entries must stay in this order, since the second finds the file only because
    // the first stored it. The last path is not among the served files, so the 404 comes from the
    // remote.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"miss", "/pool/d.deb"},
        {"hit", "/pool/d.deb"},
        {"pass-through", "/dists/stable/InRelease"},
        {"remote 404", "/pool/absent.deb"},
    };
    for (const auto& [what, target] : steps) {
        auto r = exchange(client, get(target));
        ASSERT_TRUE(r) << what << ": " << r.error().text;
        expectFreshDate(*r, what);
    }
    auto options = exchange(client, request("OPTIONS", "*"));
    ASSERT_TRUE(options) << options.error().text;
    expectFreshDate(*options, "OPTIONS *");
}

// A Date from the remote is the handler's own and stands alone.
TEST_F(HttpServerTest, RemoteDateIsKeptAndNotDoubled) {
    // A date this far back cannot come from the proxy's clock, so its presence shows that the
    // remote's value was kept. Comparing with a list of one also rules out a second Date.
    const std::string remoteDate = "Mon, 01 Jan 2001 00:00:00 GMT";
    up.serveFiles({{"/pool/old-date.deb", "x"}}, {{"Date", remoteDate}});
    CONNECT_OR_FAIL(client);
    auto r = exchange(client, get("/pool/old-date.deb"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->headerValues("Date"), std::vector<std::string>{remoteDate});
}

// --- Length rules on relayed answers ---------------------------------------

TEST_F(HttpServerTest, FramingOfRelayedAnswers) {
    // The three ways in which the remote can mark the end of its body. Only Length tells the proxy
    // the size before the body arrives.
    enum class Remote { Chunked, Length, UntilClose };
    struct Case {
        std::string name;
        std::string version;     // of the client's request
        std::string connection;  // the client's Connection header, if any
        Remote remote;
        size_t size;
        std::string wantLength;  // "" for none
        bool wantChunked;
        std::optional<std::string> wantConnection;  // nullopt: not checked
        bool keepsOpen;
    };
    // A length from the remote is passed on for any size. Without one, a body of up to 2048 bytes
    // still gets a computed Content-Length, while 2049 bytes go out chunked to HTTP/1.1 or ended
    // by the close to HTTP/1.0. A keep-alive request from HTTP/1.0 is therefore granted only where
    // the answer has a length. An empty wantConnection demands that the field is absent.
    const std::vector<Case> cases = {
        {"chunked remote, 2048 bytes", "HTTP/1.1", "", Remote::Chunked, 2048, "2048", false, "", true},
        {"chunked remote, 2049 bytes", "HTTP/1.1", "", Remote::Chunked, 2049, "", true, "", true},
        {"chunked remote, 1 byte", "HTTP/1.1", "", Remote::Chunked, 1, "1", false, "", true},
        {"remote length, large", "HTTP/1.1", "", Remote::Length, 50000, "50000", false, "", true},
        {"remote length, zero", "HTTP/1.1", "", Remote::Length, 0, "0", false, "", true},
        {"close-delimited remote, short", "HTTP/1.1", "", Remote::UntilClose, 100, "100", false, "", true},
        {"close-delimited remote, long", "HTTP/1.1", "", Remote::UntilClose, 9000, "", true, "", true},
        {"HTTP/1.0, chunked remote, long", "HTTP/1.0", "", Remote::Chunked, 5000, "", false, "", false},
        {"HTTP/1.0, remote length", "HTTP/1.0", "", Remote::Length, 5000, "5000", false, std::nullopt, false},
        {"HTTP/1.0 keep-alive, remote length", "HTTP/1.0", "keep-alive", Remote::Length, 5000, "5000", false,
         "keep-alive", true},
        {"HTTP/1.0 keep-alive, chunked remote, short", "HTTP/1.0", "keep-alive", Remote::Chunked, 100, "100", false,
         "keep-alive", true},
        {"HTTP/1.0 keep-alive, chunked remote, long", "HTTP/1.0", "keep-alive", Remote::Chunked, 5000, "", false, "",
         false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The case number is part of the text, so in all but the shortest bodies an answer that
        // belongs to another case would not match.
        const std::string body = repeatText("framing test line " + std::to_string(i) + "\n", c.size);
        up.setHandler([&](const UpstreamRequest& req, UpstreamConn& conn) {
            HeaderPairs headers = {{"Content-Type", "application/octet-stream"}};
            // The follow-up request always gets a short answer with a length, whatever the case
            // under test, so a failure there points to the state of the connection.
            if (req.target.starts_with("/pool/next")) {
                conn.respond(200, headers, "next");
            } else if (c.remote == Remote::Chunked) {
                // Chunks of 700 bytes do not line up with the limit: 2048 bytes arrive as 700, 700
                // and 648. The proxy has to add up several chunks before it can choose the
                // framing.
                conn.respondChunked(200, headers, pieces(body, 700));
            } else if (c.remote == Remote::Length) {
                conn.respond(200, headers, body);
            } else {
                conn.respondCloseDelimited(200, headers, body);
            }
        });
        const std::string connection = c.connection.empty() ? "" : "Connection: " + c.connection + "\r\n";
        const std::string host = "Host: " + proxy.hostPort() + "\r\n";
        const std::string path = "/pool/framing-" + std::to_string(i) + ".deb";
        CONNECT_OR_FAIL(client);
        auto r = exchange(client, "GET " + path + " " + c.version + "\r\n" + host + connection + "\r\n");
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << c.name;
        EXPECT_EQ(r->body, body) << c.name;
        EXPECT_FALSE(r->truncated) << c.name;
        EXPECT_EQ(r->header("Content-Length"), c.wantLength) << c.name << "\n" << r->rawHead;
        EXPECT_EQ(r->chunked, c.wantChunked) << c.name << "\n" << r->rawHead;
        if (!c.wantChunked) {
            EXPECT_FALSE(r->has("Transfer-Encoding")) << c.name << "\n" << r->rawHead;
        }
        if (c.wantConnection) {
            EXPECT_EQ(r->header("Connection"), *c.wantConnection) << c.name << "\n" << r->rawHead;
        }
        // Reuse is tried for real, with the same version and Connection header. Bytes left over
        // from the first answer would be read as the start of the second and fail here.
        if (c.keepsOpen) {
            auto next = exchange(client, "GET /pool/next-" + std::to_string(i) + ".deb " + c.version + "\r\n" + host +
                                             connection + "\r\n");
            ASSERT_TRUE(next) << c.name << ": " << next.error().text;
            EXPECT_EQ(next->body, "next") << c.name;
        } else {
            EXPECT_TRUE(r->closedAfter || client.isClosedByPeer()) << c.name;
        }
    }
}

// A hit goes out without a length whatever the file's size: chunked to
// HTTP/1.1, ended by the close to HTTP/1.0.
TEST_F(HttpServerTest, HitsAreSentWithoutLength) {
    // Sizes around the bytes held back, the bytes read before the zero-copy
    // rest, and a larger file.
    std::map<std::string, std::string> files;
    for (size_t size : {size_t{1}, size_t{2048}, size_t{2049}, size_t{16383}, size_t{16384}, size_t{16385},
                        size_t{240000}}) {
        std::string body(size, '\0');
        // The text has 37 characters and 7 shares no factor with 37, so all of them appear before
        // the pattern repeats: positions 0, 7, 14, 21, 28, 35, then 42 % 37 = 5. A block of 16384
        // bytes is not a multiple of 37, so losing or repeating one changes the content.
        for (size_t i = 0; i < size; ++i) body[i] = "0123456789abcdefghijklmnopqrstuvwxyz\n"[i * 7 % 37];
        files.emplace("/pool/f" + std::to_string(size) + ".deb", std::move(body));
    }
    up.serveFiles(files);
    for (const auto& [target, body] : files) {
        // This first fetch fills the cache, so the two requests below can be served from the file.
        auto miss = HttpGet(proxy.port, target);
        ASSERT_TRUE(miss) << miss.error().text;
        const std::string want = miss->body;

        CONNECT_OR_FAIL(client);
        auto hit = exchange(client, get(target));
        ASSERT_TRUE(hit) << target << ": " << hit.error().text;
        EXPECT_EQ(hit->body, want) << target;
        EXPECT_TRUE(hit->chunked) << target << "\n" << hit->rawHead;
        EXPECT_FALSE(hit->has("Content-Length")) << target;

        CONNECT_OR_FAIL(old);
        // An HTTP/1.0 client cannot read chunks and gets no length either, so the close is the
        // only end of the body it sees.
        auto oldHit = exchange(old, "GET " + target + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(oldHit) << target << ": " << oldHit.error().text;
        EXPECT_EQ(oldHit->statusLine, "HTTP/1.0 200 OK");
        EXPECT_EQ(oldHit->body, want) << target;
        EXPECT_FALSE(oldHit->chunked) << target;
        EXPECT_FALSE(oldHit->has("Content-Length")) << target;
        EXPECT_FALSE(oldHit->has("Connection")) << target;
        EXPECT_TRUE(oldHit->closedAfter) << target;
        EXPECT_EQ(want, body) << target;
    }
    // One fetch per file in total shows that both later requests for each file were hits.
    EXPECT_EQ(up.requestCount(), files.size());
}

// --- Content sniffing --------------------------------------------------------

TEST_F(HttpServerTest, AnswersWithoutContentTypeAreSniffed) {
    std::string deb = "!<arch>\ndebian-binary   1342177280  0     0     100644  4         `\n2.0\n";
    // The length is given because the data starts with a zero byte. Built from the bare literal,
    // the string would stop there and be empty.
    deb.append("control.tar.xz ").append(std::string("\x00\x01\x02\xfd\x37\x7a\x58\x5a", 8));
    // 600 bytes of text come before the binary bytes, which therefore lie outside the 512 bytes
    // that decide the type. The explicit length again keeps the leading zero byte.
    std::string textThenBinary = repeatText("Package: hello\n", 600) + std::string("\x00\x01\x02", 3);
    struct Case {
        std::string name;
        HeaderPairs headers;
        std::string body;
        std::string want;  // "" for no Content-Type at all
    };
    // The type the remote sends wins even over a body that looks like HTML. The package begins
    // with readable text, but it is short enough for its binary bytes to fall within the examined
    // part, so it does not count as text.
    const std::vector<Case> cases = {
        {"html", {}, "<html><body>hello</body></html>", "text/html; charset=utf-8"},
        {"html after white space", {}, " \r\n\t<!DOCTYPE html><title>x</title>", "text/html; charset=utf-8"},
        {"plain text", {}, "Package: hello\nVersion: 2.10\n", "text/plain; charset=utf-8"},
        {"only the first 512 bytes count", {}, textThenBinary, "text/plain; charset=utf-8"},
        {"debian package", {}, deb, "application/octet-stream"},
        {"gzip data", {}, GzipString("compressed"), "application/x-gzip"},
        {"remote's own type",
         {{"Content-Type", "application/x-debian-package"}},
         "<html>",
         "application/x-debian-package"},
        {"empty body", {}, "", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        up.setHandler([&](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(200, c.headers, c.body); });
        CONNECT_OR_FAIL(client);
        auto r = exchange(client, get("/pool/sniff-" + std::to_string(i) + ".deb"));
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->body, c.body) << c.name;
        // An empty body offers nothing to examine, so the field has to be missing instead of
        // holding a default type.
        if (c.want.empty()) {
            EXPECT_FALSE(r->has("Content-Type")) << c.name << "\n" << r->rawHead;
        } else {
            EXPECT_EQ(r->headerValues("Content-Type"), std::vector<std::string>{c.want}) << c.name;
        }
    }
}

// With Content-Encoding set the bytes are not what they seem, so no type is
// guessed; the client asked for gzip itself, so the bytes pass as they came.
TEST_F(HttpServerTest, EncodedAnswerIsNotSniffed) {
    // HTML inside gzip makes a wrong guess visible either way: neither the type of the wrapping
    // nor that of the content may appear.
    const std::string encoded = GzipString("<html><body>hello</body></html>");
    up.setHandler([&](const UpstreamRequest&, UpstreamConn& conn) {
        conn.respond(200, {{"Content-Encoding", "gzip"}}, encoded);
    });
    CONNECT_OR_FAIL(client);
    auto r = exchange(client, get("/pool/encoded.deb", "Accept-Encoding: gzip\r\n"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, encoded);
    EXPECT_EQ(r->header("Content-Encoding"), "gzip");
    EXPECT_FALSE(r->has("Content-Type")) << r->rawHead;
}

// The body looks like HTML while the remote calls it a package, so it is plain which source the
// type came from: the remote's header on the miss, the stored bytes on the hit.
TEST_F(HttpServerTest, HitIsSniffedFromTheFile) {
    up.serveFiles({{"/pool/page.deb", "<html><p>cached</p></html>"}},
                  {{"Content-Type", "application/x-debian-package"}});
    auto miss = HttpGet(proxy.port, "/pool/page.deb");
    ASSERT_TRUE(miss) << miss.error().text;
    EXPECT_EQ(miss->header("Content-Type"), "application/x-debian-package");
    auto hit = HttpGet(proxy.port, "/pool/page.deb");
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_EQ(hit->body, "<html><p>cached</p></html>");
    EXPECT_EQ(hit->headerValues("Content-Type"), std::vector<std::string>{"text/html; charset=utf-8"});
}

// --- HEAD ----------------------------------------------------------------

// Each HEAD is followed by another request on the same connection: a body
// sent after a HEAD answer would be read as the next answer and break it.
TEST_F(HttpServerTest, HeadNeverCarriesABodyOrTransferEncoding) {
    // 6000 bytes are above the 2048 up to which a length is computed, so a GET answer for the
    // chunked targets would itself be chunked. That makes a leaked Transfer-Encoding on HEAD
    // likely to show.
    const std::string large = repeatText("head test\n", 6000);
    up.setHandler([&](const UpstreamRequest& req, UpstreamConn& conn) {
        // Only this target states a length, so it is the only step in which HEAD can pass one on.
        // The others arrive as chunks of 4000 and 2000 bytes.
        if (req.target == "/dists/stable/InRelease") {
            conn.respond(200, {{"Content-Type", "text/plain"}}, large);
        } else {
            conn.respondChunked(200, {{"Content-Type", "text/plain"}}, pieces(large, 4000));
        }
    });
    struct Step {
        std::string name;
        std::string target;
        std::string wantLength;
        std::string wantType;
        std::string logged;
    };
    // A hit replays no header of the remote: its type is sniffed from the file.
    const std::vector<Step> steps = {
        {"miss", "/pool/h.deb", "", "text/plain", "GET (cache miss): " + remote() + "/pool/h.deb -> 200"},
        {"hit", "/pool/h.deb", "", "text/plain; charset=utf-8", "GET (cache hit): " + remote() + "/pool/h.deb -> 200"},
        {"pass-through, chunked remote", "/dists/stable/Release", "", "text/plain",
         "GET (no cache): " + remote() + "/dists/stable/Release -> 200"},
        {"pass-through, remote length", "/dists/stable/InRelease", std::to_string(large.size()), "text/plain",
         "GET (no cache): " + remote() + "/dists/stable/InRelease -> 200"},
    };
    CONNECT_OR_FAIL(client);
    for (const Step& s : steps) {
        auto r = exchange(client, request("HEAD", s.target), true);
        ASSERT_TRUE(r) << s.name << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << s.name;
        EXPECT_FALSE(r->has("Transfer-Encoding")) << s.name << "\n" << r->rawHead;
        // An empty wantLength means that no Content-Length may be sent, as the size was not known
        // when the head went out.
        EXPECT_EQ(r->header("Content-Length"), s.wantLength) << s.name << "\n" << r->rawHead;
        EXPECT_EQ(r->header("Content-Type"), s.wantType) << s.name << "\n" << r->rawHead;
        EXPECT_TRUE(waitForLog(s.logged)) << s.name;
    }
    // The HEAD miss stored the whole body.
    auto r = exchange(client, get("/pool/h.deb"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, large);
    // The cache file is named after the request path, with each slash written as %2F.
    auto file = work.readFile("cache/%2Fpool%2Fh.deb");
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(*file, large);

    auto seen = up.requests();
    // The miss, Release and InRelease each reached the remote. The hit and the final GET were
    // served from the file.
    ASSERT_EQ(seen.size(), 3u);
    // HEAD is turned into GET towards the remote, which is how a HEAD miss can store a complete
    // file.
    for (const auto& req : seen) EXPECT_EQ(req.method, "GET") << req.target;
}

// --- Request bodies ------------------------------------------------------

TEST_F(HttpServerTest, RequestBodiesAreDrainedNotForwarded) {
    up.serveFiles({{"/pool/next.deb", "next"}});
    struct Case {
        std::string name;
        std::string framing;  // header lines that frame the body
        std::string body;     // as it goes on the wire
        bool keepsConnection;
    };
    const std::string kib = repeatText("k", 1024);
    const std::string twoHundredKib = repeatText("0123456789abcdef", 200 * 1024);
    const std::string mib = repeatText("m", 1 << 20);
    // The chunked body carries a chunk extension and a trailer, and both must be consumed before
    // the next request can be found. Bodies of up to 200 KiB are read to the end and the
    // connection is kept. At 1 MiB the server answers and closes instead.
    const std::vector<Case> cases = {
        {"1 KiB with Content-Length", "Content-Length: 1024\r\n", kib, true},
        {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         true},
        {"200 KiB with Content-Length", "Content-Length: " + std::to_string(twoHundredKib.size()) + "\r\n",
         twoHundredKib, true},
        {"1 MiB with Content-Length", "Content-Length: 1048576\r\n", mib, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        up.clearRequests();
        const std::string target = "/pool/post-" + std::to_string(i) + ".deb";
        CONNECT_OR_FAIL(client);
        // The next request follows the body at once, so a body left unread
        // would be taken for the next request.
        std::string bytes = request("POST", target, c.framing, c.body);
        // Where the server is expected to close, no second request is added, since it would get no
        // answer.
        if (c.keepsConnection) bytes += get("/pool/next.deb");
        (void)client.send(bytes);
        auto r = client.readResponse();
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        // The target is not among the served files, so this 404 is the remote's answer and shows
        // that the POST was passed on as a fetch.
        EXPECT_EQ(r->status, 404) << c.name;
        if (c.keepsConnection) {
            EXPECT_FALSE(r->has("Connection")) << c.name << "\n" << r->rawHead;
            auto next = client.readResponse();
            ASSERT_TRUE(next) << c.name << ": " << next.error().text;
            EXPECT_EQ(next->status, 200) << c.name;
            EXPECT_EQ(next->body, "next") << c.name;
        } else {
            // The close must be announced in the head, so that the client knows not to send
            // anything more on this connection.
            EXPECT_EQ(r->header("Connection"), "close") << c.name << "\n" << r->rawHead;
            EXPECT_TRUE(r->closedAfter || client.isClosedByPeer()) << c.name;
        }
        ASSERT_TRUE(waitForLog("GET (cache miss): " + remote() + target + " -> 404")) << c.name;
        auto seen = up.requests();
        // The count is not fixed: next.deb is fetched in the first round and can come from the
        // cache in later ones. The request under test is first in either case, because it is
        // answered before the second one is handled.
        ASSERT_GE(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].target, target) << c.name;
        EXPECT_EQ(seen[0].method, "GET") << c.name;
        EXPECT_EQ(seen[0].body, "") << c.name;
        // The body is dropped, so the fields that framed it must go as well. If they were kept,
        // the remote would wait for bytes that do not come.
        EXPECT_FALSE(seen[0].has("Content-Length")) << c.name << "\n" << seen[0].rawHead;
        EXPECT_FALSE(seen[0].has("Transfer-Encoding")) << c.name << "\n" << seen[0].rawHead;
    }
}

// --- Header relaying -----------------------------------------------------

TEST_F(HttpServerTest, RemoteHeadersAreRelayedCanonicalAndComplete) {
    up.setHandler([](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target == "/pool/relay.deb") {
            // Written out by hand so that the mixed spelling and the repeated names go on the wire
            // exactly as they stand here.
            conn.send(
                "HTTP/1.1 200 OK\r\n"
                "x-custom-thing: v\r\n"
                "X-Multi: one\r\n"
                "x-multi: two\r\n"
                "X-MULTI: three\r\n"
                "content-type: application/x-debian-package\r\n"
                "Connection: close\r\n"
                "Content-Length: 5\r\n"
                "\r\n"
                "hello");
            conn.close();
        } else if (req.target == "/pool/chunked.deb") {
            conn.respondChunked(200, {{"Content-Type", "text/plain"}}, {"chunk", "ed"});
        } else if (req.target == "/pool/pragma.deb") {
            conn.respond(200, {{"Pragma", "no-cache"}}, "p");
        } else {
            conn.respond(200, {{"Pragma", "no-cache"}, {"Cache-Control", "max-age=5"}}, "p");
        }
    });
    CONNECT_OR_FAIL(client);
    auto r = exchange(client, get("/pool/relay.deb"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(exactValues(*r, "X-Custom-Thing"), std::vector<std::string>{"v"}) << r->rawHead;
    EXPECT_NE(r->rawHead.find("\r\nX-Custom-Thing: v\r\n"), std::string::npos) << r->rawHead;
    // All three spellings end up under one name as separate fields, in the order the remote sent
    // them, and are not joined into one value.
    EXPECT_EQ(exactValues(*r, "X-Multi"), (std::vector<std::string>{"one", "two", "three"})) << r->rawHead;
    EXPECT_EQ(r->headerValues("X-Multi").size(), 3u) << r->rawHead;
    EXPECT_EQ(exactValues(*r, "Content-Type"), std::vector<std::string>{"application/x-debian-package"});
    // The remote's close concerns its own connection, not the client's.
    EXPECT_FALSE(r->has("Connection")) << r->rawHead;
    auto chunked = exchange(client, get("/pool/chunked.deb"));
    ASSERT_TRUE(chunked) << chunked.error().text;
    EXPECT_EQ(chunked->body, "chunked");
    // The remote's chunk framing is undone: 5 + 2 = 7 bytes are below the limit of 2048, so the
    // answer gets a computed length instead.
    EXPECT_FALSE(chunked->has("Transfer-Encoding")) << chunked->rawHead;
    EXPECT_EQ(chunked->header("Content-Length"), "7") << chunked->rawHead;

    auto pragma = exchange(client, get("/pool/pragma.deb"));
    ASSERT_TRUE(pragma) << pragma.error().text;
    EXPECT_EQ(pragma->headerValues("Pragma"), std::vector<std::string>{"no-cache"});
    EXPECT_EQ(pragma->headerValues("Cache-Control"), std::vector<std::string>{"no-cache"}) << pragma->rawHead;

    auto both = exchange(client, get("/pool/pragma-and-cache-control.deb"));
    ASSERT_TRUE(both) << both.error().text;
    EXPECT_EQ(both->headerValues("Cache-Control"), std::vector<std::string>{"max-age=5"}) << both->rawHead;
}

// The request header map holds canonical names, and a Pragma: no-cache
// without Cache-Control gains one while the request is read.
TEST_F(HttpServerTest, RequestHeadersReachTheRemoteCanonical) {
    up.serveFiles({{"/pool/a.deb", "a"}, {"/pool/b.deb", "b"}});
    CONNECT_OR_FAIL(client);
    auto r = exchange(client, get("/pool/a.deb",
                                  "x-client-thing: 1\r\nx-twice: first\r\nX-TWICE: second\r\n"
                                  "Pragma: no-cache\r\n"));
    ASSERT_TRUE(r) << r.error().text;
    auto both = exchange(client, get("/pool/b.deb", "Pragma: no-cache\r\nCache-Control: max-age=0\r\n"));
    ASSERT_TRUE(both) << both.error().text;

    // The entries are read by index below, so both requests must have been recorded first.
    ASSERT_TRUE(up.waitForRequests(2));
    auto seen = up.requests();
    // Does for requests what exactValues does for answers: it compares names with case, so a name
    // forwarded as "x-client-thing" would not be found.
    auto valuesOf = [](const UpstreamRequest& req, std::string_view name) {
        std::vector<std::string> out;
        for (const auto& [n, v] : req.headers)
            if (n == name) out.push_back(v);
        return out;
    };
    EXPECT_EQ(valuesOf(seen[0], "X-Client-Thing"), std::vector<std::string>{"1"}) << seen[0].rawHead;
    EXPECT_EQ(valuesOf(seen[0], "X-Twice"), (std::vector<std::string>{"first", "second"})) << seen[0].rawHead;
    EXPECT_EQ(valuesOf(seen[0], "Cache-Control"), std::vector<std::string>{"no-cache"}) << seen[0].rawHead;
    EXPECT_EQ(valuesOf(seen[1], "Cache-Control"), std::vector<std::string>{"max-age=0"}) << seen[1].rawHead;
}

// --- Clients that go away ----------------------------------------------------

TEST_F(HttpServerTest, ClientsThatLeaveEarlyDoNotDisturbTheServer) {
    const std::string large = repeatText("slow body\n", 300000);
    up.setHandler([&](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target == "/pool/slow.deb") {
            // Answer only once the client is surely gone.
            conn.sleepFor(300ms);
            conn.respond(200, {}, large);
        } else {
            conn.respond(200, {}, "fine");
        }
    });
    {
        CONNECT_OR_FAIL(gone);
        // The request is sent in full, so the proxy starts the fetch, and the client is gone
        // before the remote answers 300 ms later.
        ASSERT_TRUE(gone.send(get("/pool/slow.deb")));
        gone.close();
    }
    {
        // Half a request head, then an RST.
        auto fd = testio::ConnectLoopback(proxy.port, testio::After(testio::kDefaultTimeout));
        ASSERT_TRUE(fd) << fd.error().text;
        ASSERT_TRUE(testio::SendAll(*fd, "GET /pool/half", testio::kDefaultTimeout));
        // A reset makes the server's read fail with an error instead of reporting an orderly end
        // of input, which is a different path from the client above.
        testio::ResetAndClose(*fd);
    }
    // The end of the line is left open, because the test accepts any outcome for a client that is
    // gone. It only needs the request to be finished.
    ASSERT_TRUE(waitForLogStarting("GET (cache miss): " + remote() + "/pool/slow.deb -> "));

    // A new connection and a new path take the server through a complete fetch after both
    // departures.
    auto r = HttpGet(proxy.port, "/pool/after.deb");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "fine");
    EXPECT_TRUE(proxy.process->alive());
}

// --- Many connections at once --------------------------------------------------

TEST_F(HttpServerTest, ManyConcurrentKeptAliveConnectionsAreAllAnswered) {
    const std::string content = repeatText("cached package\n", 10000);
    up.serveFiles({{"/pool/popular.deb", content}});
    // Stores the file before the crowd arrives, so every later request is a hit and the counts
    // below are exact.
    auto first = HttpGet(proxy.port, "/pool/popular.deb");
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_EQ(first->body, content);

    constexpr int kConnections = 200;
    constexpr int kRounds = 3;
    std::vector<RawClient> clients;
    clients.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        auto c = RawClient::Connect(proxy.port);
        ASSERT_TRUE(c) << i << ": " << c.error().text;
        clients.push_back(std::move(*c));
    }
    // All connections have a request outstanding at the same time.
    for (int round = 0; round < kRounds; ++round) {
        // Requests go out on all connections before the first answer is read, which leaves 200 of
        // them waiting together. Sending and reading in one loop would keep just one busy at a
        // time.
        for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(clients[i].send(get("/pool/popular.deb"))) << i;
        for (int i = 0; i < kConnections; ++i) {
            auto r = clients[i].readResponse();
            ASSERT_TRUE(r) << "round " << round << ", connection " << i << ": " << r.error().text;
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, content);
        }
    }
    // The one request is the fetch at the start, so all 600 later answers came from the cache.
    EXPECT_EQ(up.requestCount(), 1u);
    // Halves of concurrent lines interleave, so the halves are counted.
    const std::string hit = "GET (cache hit): " + remote() + "/pool/popular.deb -> ";
    // Counts matches that do not overlap, as the search resumes behind each one. The needle must
    // not be empty, or the position would not advance and the loop would not end.
    auto count = [](const std::string& text, const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
        return n;
    };
    // 200 connections times 3 rounds gives 600 hits.
    const size_t want = kConnections * kRounds;
    auto deadline = testio::After(testio::kDefaultTimeout);
    std::string out;
    do {
        out = proxy.process->stdoutText();
        // Both halves must be complete before the counts are compared. The test uses >= so that
        // surplus output ends the wait at once and then fails the exact comparisons, instead of
        // using up the timeout.
        if (count(out, hit) >= want && count(out, "200\n") >= want + 1) break;
        std::this_thread::sleep_for(20ms);
    } while (testio::Clock::now() < deadline);
    EXPECT_EQ(count(out, hit), want);
    // The miss's line and every hit's second half.
    EXPECT_EQ(count(out, "200\n"), want + 1);
    // 600 hits and the miss make 601 line feeds. The remaining one belongs to a line that does not
    // end in 200.
    EXPECT_EQ(count(out, "\n"), want + 2);
}

// --- Errors from the handler ---------------------------------------------------

// A proxy whose remote port has nobody listening.
class DeadRemoteTest : public HttpServerTest {
protected:
    // Replaces the base version, so the proxy is started once, with the dead port. The fake remote
    // `up` still exists in this fixture but is not behind the proxy.
    void SetUp() override { start(dead.port()); }
    // Constructed with the fixture object and therefore before SetUp runs, so its port is known
    // when the proxy starts.
    RefusingPort dead;
};

TEST_F(DeadRemoteTest, ErrorAnswerIsShortPlainTextWithLength) {
    CONNECT_OR_FAIL(client);
    auto r = exchange(client, get("/pool/x.deb"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(r->headerValues("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
    // The length must match the bytes received, which also shows that the short text was not cut
    // off.
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size())) << r->rawHead;
    EXPECT_FALSE(r->chunked);
    expectFreshDate(*r, "error 500");
    // The text names the address the proxy tried, followed by a colon and the cause. The cause
    // itself is not compared.
    EXPECT_TRUE(r->body.starts_with("GET http://" + remote() + "/pool/x.deb: ")) << r->body;
    EXPECT_FALSE(r->body.ends_with("\n")) << r->body;
    // The body is the cause alone; the log line wraps it.
    EXPECT_TRUE(waitForLog("GET (cache miss): " + remote() + "/pool/x.deb -> failed to GET: " + r->body));

    // Same connection, but a path that is not cached: the earlier 500 did not end the connection,
    // and the pass-through way reports the failure with the same status.
    auto again = exchange(client, get("/dists/stable/Release"));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->status, 500);
}

// The GET on the same connection is the real check for the missing body. If the error text had
// been sent after the HEAD answer, it would be read as the start of the next one.
TEST_F(DeadRemoteTest, HeadErrorAnswerHasNoBody) {
    CONNECT_OR_FAIL(client);
    auto head = exchange(client, request("HEAD", "/pool/y.deb"), true);
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->status, 500);
    EXPECT_FALSE(head->has("Transfer-Encoding")) << head->rawHead;
    EXPECT_EQ(head->header("Content-Type"), "text/plain; charset=utf-8");
    // The cause is not known here because a HEAD answer has no body to read it from, so only the
    // start of the line is matched.
    ASSERT_TRUE(waitForLogStarting("GET (cache miss): " + remote() + "/pool/y.deb -> failed to GET: "));

    auto next = exchange(client, get("/pool/y.deb"));
    ASSERT_TRUE(next) << next.error().text;
    // The same path fails again, so the failed HEAD left nothing behind that is served as a file.
    EXPECT_EQ(next->status, 500);
    EXPECT_TRUE(next->body.starts_with("GET http://" + remote() + "/pool/y.deb: ")) << next->body;
}

}  // namespace
}  // namespace debcache
