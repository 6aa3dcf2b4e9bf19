// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdlib>

#include "transport/client/proxy_answer.h"
#include "transport/client/proxy_route.h"

using namespace quorvex::transport;
using namespace quorvex::transport::detail;

namespace {

WsUrl urlOf(const std::string& text) { return *parseWsUrl(text); }

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

} // namespace

TEST(ProxyUrlParse, AcceptsWhatCurlAccepts) {
    auto plain = parseProxyUrl("http://proxy.example:3128");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "proxy.example");
    EXPECT_EQ(plain->port, 3128);
    EXPECT_EQ(plain->credentials, "");
    auto bare = parseProxyUrl("10.0.0.1:8080/");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->port, 8080);
    EXPECT_EQ(parseProxyUrl("http://p")->port, 1080);
    auto v6 = parseProxyUrl("http://[::1]:3128");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->label(), "[::1]:3128");
    auto secret = parseProxyUrl("http://al%40ce:p%3Ass@w0rd@proxy:3128");
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->credentials, "al@ce:p:ss@w0rd");
    EXPECT_EQ(secret->label(), "proxy:3128") << "a label never carries the credentials";
}

TEST(ProxyUrlParse, RefusesWhatCannotBeAnHttpProxy) {
    for (const char* bad : {"", "https://proxy:3128", "socks5://proxy:1080", "http://:3128", "http://proxy:0",
                            "http://proxy:65536", "http://proxy:12a", "http://proxy:3128/path", "http://[::1",
                            "http://pro xy:3128", "http://u:%zz@proxy:3128"}) {
        const char* why = nullptr;
        EXPECT_FALSE(parseProxyUrl(bad, &why)) << bad;
        EXPECT_NE(why, nullptr) << bad;
    }
}

TEST(NoProxyList, MatchesAsCurlDoes) {
    EXPECT_TRUE(bypassesProxy("anything", "*"));
    EXPECT_TRUE(bypassesProxy("127.0.0.1", "localhost, 127.0.0.1"));
    EXPECT_TRUE(bypassesProxy("LocalHost", "localhost"));
    EXPECT_TRUE(bypassesProxy("asr.example.com", "example.com"));
    EXPECT_TRUE(bypassesProxy("asr.example.com", ".example.com"));
    EXPECT_TRUE(bypassesProxy("example.com", ".example.com"));
    EXPECT_TRUE(bypassesProxy("::1", "[::1]"));
    EXPECT_FALSE(bypassesProxy("badexample.com", "example.com")) << "a suffix matches at a dot only";
    EXPECT_FALSE(bypassesProxy("127.0.0.10", "127.0.0.1"));
    EXPECT_FALSE(bypassesProxy("10.0.0.1", "0.0.1")) << "addresses match exactly";
    EXPECT_FALSE(bypassesProxy("host", ""));
}

TEST(NoProxyList, MatchesAddressRangesTrailingDotsAndIgnoresPortsAsCurlDoes) {
    EXPECT_TRUE(bypassesProxy("127.1.2.3", "10.0.0.0/8 127.0.0.0/8"));
    EXPECT_TRUE(bypassesProxy("10.0.0.1", "10.0.0.0/31"));
    EXPECT_FALSE(bypassesProxy("10.0.0.2", "10.0.0.0/31"));
    EXPECT_TRUE(bypassesProxy("192.168.5.5", "0.0.0.0/0"));
    EXPECT_TRUE(bypassesProxy("::1", "::1/128"));
    EXPECT_TRUE(bypassesProxy("::1", "0:0:0:0:0:0:0:1")) << "addresses compare by value";
    EXPECT_TRUE(bypassesProxy("fd00::7", "[fd00::]/8"));
    EXPECT_FALSE(bypassesProxy("fe80::1", "fd00::/8"));
    EXPECT_FALSE(bypassesProxy("127.0.0.1", "::1/0")) << "IPv4 never matches an IPv6 range";
    EXPECT_FALSE(bypassesProxy("127.0.0.1", "127.0.0.0/33"));
    EXPECT_FALSE(bypassesProxy("127.0.0.1", "127.0.0.0/x"));
    EXPECT_TRUE(bypassesProxy("localhost", "localhost."));
    EXPECT_TRUE(bypassesProxy("localhost.", "localhost"));
    EXPECT_TRUE(bypassesProxy("asr.example.com.", ".example.com."));
    EXPECT_FALSE(bypassesProxy("localhost", "localhost:8080")) << "an entry with a port matches nothing";
    EXPECT_FALSE(bypassesProxy("127.0.0.1", "127.0.0.1:8080"));
}

TEST(ProxyChoiceFromEnvironment, FollowsCurlPerScheme) {
    ScopedEnv http("http_proxy", "http://127.0.0.1:1"), https("https_proxy", nullptr),
        upperHttps("HTTPS_PROXY", "http://127.0.0.2:2"), noProxy("no_proxy", "localhost"), upperNo("NO_PROXY", nullptr);
    ProxyChoice none;
    none.useEnvironment = true;
    const char* why = nullptr;
    auto ws = proxyFor(urlOf("ws://asr.example/asr"), none, &why);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->label(), "127.0.0.1:1");
    auto wss = proxyFor(urlOf("wss://asr.example/asr"), none, &why);
    ASSERT_TRUE(wss);
    EXPECT_EQ(wss->label(), "127.0.0.2:2") << "https_proxy in upper case serves wss://";
    EXPECT_FALSE(proxyFor(urlOf("ws://localhost:1/asr"), none, &why)) << "no_proxy sends it direct";

    EXPECT_FALSE(proxyFor(urlOf("ws://asr.example/asr"), ProxyChoice{}, &why)) << "unless asked, none is read";
}

TEST(ProxyChoiceFromApplication, WinsOverTheEnvironment) {
    ScopedEnv http("http_proxy", "http://127.0.0.1:1"), noProxy("no_proxy", "*");
    ProxyChoice chosen;
    chosen.wsProxy = "http://u:p@127.0.0.9:9";
    chosen.noProxy = "direct.example";
    chosen.noProxySet = true;
    const char* why = nullptr;
    auto ws = proxyFor(urlOf("ws://asr.example/asr"), chosen, &why);
    ASSERT_TRUE(ws) << "the application's no-proxy list replaces the environment's";
    EXPECT_EQ(ws->label(), "127.0.0.9:9");
    EXPECT_EQ(ws->credentials, "u:p");
    EXPECT_FALSE(proxyFor(urlOf("ws://direct.example/asr"), chosen, &why));
}

TEST(ProxyChoiceFromEnvironment, ABrokenProxyVariableIsReportedNotSkipped) {
    ScopedEnv http("http_proxy", "socks5://127.0.0.1:1080"), noProxy("no_proxy", nullptr), upper("NO_PROXY", nullptr);
    ProxyChoice fromEnvironment;
    fromEnvironment.useEnvironment = true;
    const char* why = nullptr;
    EXPECT_FALSE(proxyFor(urlOf("ws://asr.example/asr"), fromEnvironment, &why));
    EXPECT_NE(why, nullptr) << "a connection must not silently go direct";
}

TEST(ProxyAnswer, IsReadWhereverItIsSplitAndLeavesTheServersBytes) {
    std::string answer = "HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\nSERVER";
    for (std::size_t split = 1; split < answer.size(); ++split) {
        ProxyAnswer parsed;
        std::size_t used = 0, taken = 0;
        parsed.feed(answer.data(), split, &used);
        taken = used;
        parsed.feed(answer.data() + split, answer.size() - split, &used);
        if (taken == split) taken += used;
        ASSERT_EQ(parsed.state(), ProxyAnswer::State::Done) << split;
        EXPECT_EQ(parsed.status(), 200);
        EXPECT_EQ(answer.substr(taken), "SERVER") << "split at " << split;
    }
    for (std::string bad : {std::string("SSH-2.0-OpenSSH_9\r\n\r\n"), std::string("HTTP/1.1 2x0 OK\r\n\r\n"),
                            "HTTP/1.1 200 OK\r\n" + std::string(17000, 'x')}) {
        ProxyAnswer parsed;
        std::size_t used = 0;
        EXPECT_EQ(parsed.feed(bad.data(), bad.size(), &used), ProxyAnswer::State::Bad) << bad.substr(0, 20);
        EXPECT_FALSE(parsed.why().empty());
    }
    EXPECT_EQ(connectRequest("::1", 443, std::string("u:\0p", 4)),
              "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic dToAcA==\r\n"
              "User-Agent: quorvex\r\n\r\n");
}
