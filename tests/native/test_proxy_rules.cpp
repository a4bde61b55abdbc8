#include <gtest/gtest.h>

#include "net/proxy_rules.h"

namespace {

// Proxy texts as the Internet settings store them, what each scheme uses, and the entry a request names when it
// fails rather than go direct past a proxy it cannot use.
TEST(ProxyForScheme, PicksTheSchemesProxyInTheFormWinHttpAcceptsAndNamesOneItCannotUse) {
    const struct {
        const char* text;
        const char* http;
        const char* https;
        const char* unusable;       // for http
        const char* httpsUnusable;  // for https
    } cases[] = {
        {"proxy.corp:3128", "proxy.corp:3128", "proxy.corp:3128", "", ""},
        {"http://proxy.corp:3128/", "proxy.corp:3128", "proxy.corp:3128", "", ""},  // the URL form WinHTTP refuses
        {"proxy.corp", "proxy.corp:80", "proxy.corp:80", "", ""},
        {"http=web.corp:80;https=tls.corp:8443", "web.corp:80", "tls.corp:8443", "", ""},
        {"HTTPS=Tls.Corp:8443; ftp=f:21", "", "tls.corp:8443", "", ""},  // per-scheme entries: no http one means direct
        {"http=http://a:1", "a:1", "", "", ""},
        {"[::1]:8080", "[::1]:8080", "[::1]:8080", "", ""},
        {"", "", "", "", ""},
        {"  ;  ", "", "", "", ""},
        {"http=;https=b:2", "", "b:2", "", ""},
        {"a:1 b:2", "a:1", "a:1", "", ""},
        // A user name and password are dropped: the proxy is used without them, and they are never shown.
        {"user:secret@127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1:8080", "", ""},
        {"http://user:se=cr@t@proxy.corp:3128/", "proxy.corp:3128", "proxy.corp:3128", "", ""},
        {"http=u:secret@web.corp:80;https=u:secret@tls.corp:8443", "web.corp:80", "tls.corp:8443", "", ""},
        {"https://user:secret@proxy:443", "", "", "https://proxy:443", "https://proxy:443"},
        {"user:secret@proxy:port", "", "", "proxy:port", "proxy:port"},
        // What WinHTTP cannot use is named, never skipped.
        {"socks=s:1080", "", "", "socks=s:1080", "socks=s:1080"},
        {"socks=user:secret@s:1080", "", "", "socks=s:1080", "socks=s:1080"},
        {"http=a:1;socks=s:1080", "a:1", "", "", "socks=s:1080"},
        {"https://proxy:443", "", "", "https://proxy:443", "https://proxy:443"},
        {"proxy:port", "", "", "proxy:port", "proxy:port"},
        {"proxy:0", "", "", "proxy:0", "proxy:0"},
        {"proxy:65536", "", "", "proxy:65536", "proxy:65536"},
        {"fd00::1", "", "", "fd00::1", "fd00::1"},
        {"user:secret@", "", "", "(no host)", "(no host)"},
        {"socks5=s:1080", "", "", "socks5=s:1080", "socks5=s:1080"},
        // A password holding a separator or an '@' stays one entry: no piece of it is shown, used as a host, or
        // taken for a scheme that sends the request direct.
        {"user:se;cret@proxy:8080", "proxy:8080", "proxy:8080", "", ""},
        {"user:my secret@proxy:8080", "proxy:8080", "proxy:8080", "", ""},
        {"user:p@ss;word@proxy:8080", "proxy:8080", "proxy:8080", "", ""},
        {"http=u:p,w@a:1;https=u:p w@b:2", "a:1", "b:2", "", ""},
        {"user:pa;ss=w@proxy:8080", "proxy:8080", "proxy:8080", "", ""},
        {"user:se;cret@proxy:port", "", "", "proxy:port", "proxy:port"},
        // An entry without a scheme serves the schemes the per-scheme entries leave out.
        {"a:1;https=b:2", "a:1", "b:2", "", ""},
        {"http=a:1 b:2", "a:1", "b:2", "", ""},
        {"socks=s:1080;b:2", "b:2", "b:2", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string unusable = "stale";
        EXPECT_EQ(ProxyForScheme(c.text, false, &unusable), c.http);
        EXPECT_EQ(unusable, c.unusable);
        EXPECT_EQ(ProxyForScheme(c.text, true, &unusable), c.https);
        EXPECT_EQ(unusable, c.httpsUnusable);
    }
}

TEST(BypassesProxy, HonoursLocalWildcardsSchemesAndPorts) {
    const struct {
        const char* list;
        const char* host;
        int port;
        bool secure;
        bool bypassed;
    } cases[] = {
        {"<local>", "intranet", 80, false, true},
        {"<local>", "api.openai.com", 443, true, false},
        {"<local>", "10.0.0.5", 80, false, false},
        {"*.corp.example", "llm.corp.example", 443, true, true},
        {"*.corp.example", "corp.example", 443, true, false},
        {"*.corp.example", "llm.corp.example.evil", 443, true, false},
        {"api.openai.com", "API.OpenAI.com.", 443, true, true},
        {"openai.com", "api.openai.com", 443, true, false},
        {"10.*", "10.1.2.3", 80, false, true},
        {"https://api.groq.com", "api.groq.com", 443, true, true},
        {"https://api.groq.com", "api.groq.com", 80, false, false},
        {"ollama.lan:11434", "ollama.lan", 11434, false, true},
        {"ollama.lan:11434", "ollama.lan", 80, false, false},
        {"ollama.lan:*", "ollama.lan", 1, false, true},
        {"a.example; b.example,c.example  d.example", "c.example", 443, true, true},
        {"a.example; b.example,c.example  d.example", "e.example", 443, true, false},
        {"<-loopback>", "x", 80, false, false},
        {"[fd00::1]", "fd00::1", 80, false, true},
        {"fd00::1", "[fd00::1]", 80, false, true},  // an endpoint's host keeps its brackets
        {"", "anything", 80, false, false},
        {"*", "anything.at.all", 443, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host + ":" + std::to_string(c.port));
        EXPECT_EQ(BypassesProxy(c.list, c.host, c.port, c.secure), c.bypassed);
    }
}

// Every spelling the resolver reads as this machine's address goes direct; a proxy would reach its own machine.
TEST(IsLoopbackHost, KnowsLocalhostAndEverySpellingOfTheLoopbackAddresses) {
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "127.0.0.5",
                             "127.1", "127.0.1", "127.0.0", "0x7f.1", "0X7F.0.0.1", "0177.0.0.1", "127.000.000.001",
                             "2130706433", "0x7f000001", "127.65535", "::1", "[::1]", "0:0:0:0:0:0:0:1", "0::0:1",
                             "0000:0000::0001", "::ffff:127.0.0.1", "[::ffff:7f00:1]", "::FFFF:7F00:0001",
                             "0:0:0:0:0:ffff:127.1.2.3", "[::ffff:127.0.0.1]"})
        EXPECT_TRUE(IsLoopbackHost(host)) << host;
    for (const char* host : {"localhost.example", "mylocalhost", "128.0.0.1", "127.0.0.1.5", "127.0.0.256",
                             "127.16777216", "0x80.1", "08.0.0.1", "127..1", ".127.1", "0x.1", "0.0.0.0",
                             "::2", "::", "[::]", "::127.0.0.1", "::ffff:128.0.0.1", "::ffff:0:127.0.0.1",
                             "::ffff:127.0.0.01", "1::1::1", "::1:", "0:0:0:0:0:0:0:0:1", "10.0.0.1", "",
                             "api.openai.com", "1270.0.0.1", "4294967296", "127.0.0.1x", "[::1",
                             // the resolver asks a name server for these, which may answer any address
                             "127.0.0.1.", "127.1.", "2130706433.", "localhost.", "api.localhost", "::1.",
                             "[::1].", "127.0.0.1.evil.example", "0x7f.1.evil", "[fe80::1%25eth0]", "[::1%251]",
                             "127.0.0.1%00", " 127.0.0.1", "127.0.0.1 ", "[127.0.0.1]", "[localhost]", "[127.1]",
                             "0.0.0.0::1", "[0.0.0.0::1]"})
        EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

}  // namespace
