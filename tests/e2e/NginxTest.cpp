// What only the nginx module has: its directives as "nginx -t" judges them,
// the settings file it names, the sample configuration, the host name the
// filter is given, every way nginx has of reaching a file, the client
// address through the realip module, a reload that registers the filter
// again, and one that nginx rejects, which changes nothing; and the path
// the filter holds a signed link against, the one the client asked for,
// whatever nginx then serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/e2e/Hosts.h"
#include "tests/e2e/Scenarios.h"
#include "tests/hosttest/VideoSite.h"
#include "tests/support/LinkSigner.h"

namespace qelmor::e2e {
namespace {

using namespace std::chrono_literals;

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The module snippet and the site of examples/nginx/ with their system paths
// put in the test's place, each of which must still be in the samples, then
// the `more` replacements; in a main configuration laid out as Debian's
// nginx.conf lays it out (modules-enabled at the top, sites-enabled in http).
std::string SampleConfiguration(
    const std::vector<std::pair<std::string, std::string>>& more) {
    std::string module = ReadFile(QELMOR_NGINX_SAMPLE_MODULE_CONF);
    std::string site = ReadFile(QELMOR_NGINX_SAMPLE_SITE);
    std::vector<std::pair<std::string*, std::pair<std::string, std::string>>> replacements = {
        {&module, {"modules/ngx_http_qelmor_module.so", "{module}"}},
        {&module, {"/usr/lib/qelmor/qelmor.so", "{filter}"}},
        {&site, {"/var/www/video", "{root}"}},
        {&site, {"/var/log/nginx/", "{prefix}/"}},
    };
    for (const auto& replacement : more) replacements.push_back({&site, replacement});
    for (const auto& [text, fromTo] : replacements) {
        const auto& [from, to] = fromTo;
        EXPECT_NE(text->find(from), std::string::npos) << from << " is no longer in the sample";
        ReplaceAll(*text, from, to);
    }
    // As root nginx would hand the site to a user that cannot read our
    // private folders.
    return module + (geteuid() == 0 ? "user root;\n" : "") +
           "pid {prefix}/nginx.pid;\nerror_log {prefix}/error.log;\nevents {}\n"
           "http {\ninclude " QELMOR_NGINX_MIME_TYPES ";\ndefault_type application/octet-stream;\n" +
           site + "}\n";
}

class NginxConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unavailable = NginxUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        dir_ = std::make_unique<TempDir>(WorkFolder(), "config-");
        dir_->Copy(FilterLibrary(), "filter/qelmor.so");
        dir_->Copy(QELMOR_SAMPLE_KAVRO_INI, "filter/KAVRO.ini");
        dir_->Copy(RefusingFilterLibrary(), "refusing/qelmor.so");
        dir_->Copy(QELMOR_SAMPLE_KAVRO_INI, "refusing/KAVRO.ini");
        // The real filter without its settings, beside a folder or a FIFO
        // of that name, and renamed (it then looks beside nginx).
        dir_->Copy(FilterLibrary(), "lonely/qelmor.so");
        dir_->Copy(FilterLibrary(), "folder/qelmor.so");
        std::filesystem::create_directory(dir_->File("folder/KAVRO.ini"));
        dir_->Copy(FilterLibrary(), "fifo/qelmor.so");
        EXPECT_EQ(mkfifo(dir_->File("fifo/KAVRO.ini").c_str(), 0644), 0);
        dir_->Copy(FilterLibrary(), "renamed/guard.so");
        // A second site's copy, and a link that would share the first one.
        dir_->Copy(FilterLibrary(), "second/qelmor.so");
        dir_->Copy(QELMOR_SAMPLE_KAVRO_INI, "second/KAVRO.ini");
        std::filesystem::create_directory(dir_->File("linked"));
        std::filesystem::create_symlink(dir_->File("filter/qelmor.so"),
                                        dir_->File("linked/qelmor.so"));
        dir_->Copy(QELMOR_SAMPLE_KAVRO_INI, "linked/KAVRO.ini");
        dir_->Write("site/index.html", "home\n");
        // Settings the filter refuses to register with.
        for (const auto& [name, ini] : kRefusedSettings) {
            dir_->Copy(FilterLibrary(), name + "/qelmor.so");
            dir_->Write(name + "/KAVRO.ini", ini);
        }
    }

    inline static const std::vector<std::pair<std::string, std::string>> kRefusedSettings = {
        {"blank", " \n\t\n"},
        {"misnamed", "[KAVR0]\nSuperExt=.mdb\n"},
        {"mistyped", "[KAVRO]\nPubKey=a-key-of-our-own-0123\nMediaExtt=.mp4\n"},
        {"keyless", "[KAVRO]\nMediaExt=.mp4\nEncryptMode=2\n"},
    };

    // {module}, {filter}, {refusing}, {lonely}, {folder}, {fifo}, {second},
    // {linked}, {blank}, {misnamed}, {mistyped}, {keyless}, {renamed}, {program-dir},
    // {prefix} and {root} in `text`.
    std::string Expand(std::string text) const {
        ReplaceAll(text, "{module}", Nginx().module);
        ReplaceAll(text, "{program-dir}",
                   std::filesystem::canonical(Nginx().program).parent_path().string());
        for (const std::string name : {"filter", "refusing", "lonely", "folder", "fifo", "second",
                                       "linked", "blank", "misnamed", "mistyped", "keyless"}) {
            const std::string placeholder = '{' + name + '}';
            ReplaceAll(text, placeholder, dir_->File(name + "/qelmor.so"));
        }
        ReplaceAll(text, "{renamed}", dir_->File("renamed/guard.so"));
        ReplaceAll(text, "{prefix}", dir_->Path());
        ReplaceAll(text, "{root}", dir_->File("site"));
        return text;
    }

    // nginx -t on `conf`, with the folder as its prefix.
    ProgramResult Check(const std::string& conf) const {
        dir_->Write("nginx.conf", conf);
        return RunProgram(
            {Nginx().program, "-t", "-p", dir_->Path() + "/", "-c", dir_->File("nginx.conf")},
            NginxEnvironment());
    }

    std::unique_ptr<TempDir> dir_;
};

struct ConfigCase {
    const char* name;
    std::string top;          // main level, before the http block
    std::string http;         // inside the http block
    std::string after;        // main level, after the http block
    std::string complaint;    // empty: nginx -t accepts it
    std::string notice = {};  // what nginx -t must say when it accepts it
};

TEST_F(NginxConfig, DirectivesAreCheckedWhenTheConfigurationIsRead) {
    const std::string site = "server { listen 127.0.0.1:8; root {root}; qelmor on; }\n";
    const std::string missing =
        "\", which does not exist; without them it guards nothing. Put "
        "KAVRO.ini there, or add \"allow_default_config\"";
    const ConfigCase cases[] = {
        {"filter and switch", "qelmor_filter {filter};\n", site, "", "",
         "qelmor_filter \"{filter}\": settings file \"{prefix}/filter/KAVRO.ini\" is present"},
        {"filter named relative to the prefix", "qelmor_filter filter/qelmor.so;\n", site, "", "",
         "settings file \"{prefix}/filter/KAVRO.ini\" is present"},
        {"settings file missing", "qelmor_filter {lonely};\n", site, "",
         "the filter \"{lonely}\" reads its settings from \"{prefix}/lonely/KAVRO.ini" + missing},
        {"settings file missing, defaults allowed",
         "qelmor_filter {lonely} allow_default_config;\n", site, "", "",
         "qelmor_filter \"{lonely}\": settings file \"{prefix}/lonely/KAVRO.ini\" does not "
         "exist; running on the defaults (allow_default_config)"},
        {"settings file is a folder", "qelmor_filter {folder};\n", site, "",
         "reads its settings from \"{prefix}/folder/KAVRO.ini\", which is not a regular file"},
        {"settings file is a FIFO, which is never opened", "qelmor_filter {fifo};\n", site, "",
         "reads its settings from \"{prefix}/fifo/KAVRO.ini\", which is not a regular file"},
        {"renamed filter reads the settings beside nginx", "qelmor_filter {renamed};\n", site, "",
         "the filter \"{renamed}\" reads its settings from \"{program-dir}/KAVRO.ini" + missing},
        {"renamed filter on the defaults", "qelmor_filter {renamed} allow_default_config;\n", site,
         "", "", "settings file \"{program-dir}/KAVRO.ini\" does not exist"},
        {"unknown parameter", "qelmor_filter {filter} allow_defaults;\n", site, "",
         "invalid parameter \"allow_defaults\"; the only one is \"allow_default_config\""},
        {"filter after the http block", "", site, "qelmor_filter {filter};\n", ""},
        {"switched off without a filter", "",
         "server { listen 127.0.0.1:8; root {root}; qelmor off; }\n", "", ""},
        {"switched on in a location", "qelmor_filter {filter};\n",
         "server { listen 127.0.0.1:8; location /media/ { qelmor on; } }\n", "", ""},
        {"missing library", "qelmor_filter {prefix}/missing/qelmor.so;\n", site, "",
         "cannot load the filter library \"{prefix}/missing/qelmor.so\""},
        {"library without the entry points", "qelmor_filter {module};\n", site, "",
         "\"{module}\" is not an ISAPI filter: it does not export GetFilterVersion"},
        {"filter that refuses to register, at the directive", "qelmor_filter {refusing};\n", site,
         "",
         "the filter \"{refusing}\" refused to register (GetFilterVersion failed) with the "
         "settings in \"{prefix}/refusing/KAVRO.ini\" in {prefix}/nginx.conf:2\n"},
        {"settings file of nothing but blanks", "qelmor_filter {blank};\n", site, "",
         "qelmor: error: {prefix}/blank/KAVRO.ini: it holds nothing but blanks"},
        {"settings file without a [KAVRO] section", "qelmor_filter {misnamed};\n", site, "",
         "qelmor: error: {prefix}/misnamed/KAVRO.ini: it has no [KAVRO] section"},
        {"mistyped key", "", "qelmor_filter {mistyped};\n" + site, "",
         "qelmor: error: {prefix}/mistyped/KAVRO.ini: unknown key \"MediaExtt\" looks like "
         "MediaExt"},
        {"media guarded with the default key", "qelmor_filter {keyless};\n", site, "",
         "qelmor: error: {prefix}/keyless/KAVRO.ini: MediaExt needs tokens, but PubKey is not set"},
        {"switched on without a filter", "", site, "",
         "\"qelmor on\" is set in a server that no \"qelmor_filter\" directive names a filter "
         "library for"},
        {"filter named twice", "qelmor_filter {filter};\nqelmor_filter {filter};\n", site, "",
         "\"qelmor_filter\" directive is duplicate"},
        {"filter inside the http block", "", "qelmor_filter {filter};\n" + site, "", "",
         "qelmor_filter \"{filter}\": settings file \"{prefix}/filter/KAVRO.ini\" is present"},
        {"filter inside a server", "",
         "server { listen 127.0.0.1:8; root {root}; qelmor_filter {filter}; qelmor on; }\n", "",
         "", "settings file \"{prefix}/filter/KAVRO.ini\" is present"},
        {"each server its own copy", "",
         "server { listen 127.0.0.1:8; qelmor_filter {filter}; qelmor on; }\n"
         "server { listen 127.0.0.1:9; qelmor_filter {second}; qelmor on; }\n",
         "", "", "settings file \"{prefix}/second/KAVRO.ini\" is present"},
        {"one copy named by two servers", "",
         "server { listen 127.0.0.1:8; qelmor_filter {filter}; qelmor on; }\n"
         "server { listen 127.0.0.1:9; qelmor_filter {filter}; qelmor on; }\n",
         "", "", "settings file \"{prefix}/filter/KAVRO.ini\" is present"},
        {"a server's filter covers only that server", "",
         "server { listen 127.0.0.1:8; qelmor_filter {filter}; qelmor on; }\n" + site, "",
         "\"qelmor on\" is set in a server that no \"qelmor_filter\" directive names"},
        {"a server without its own takes the top level's", "qelmor_filter {second};\n",
         "server { listen 127.0.0.1:8; qelmor_filter {filter}; qelmor on; }\n" + site, "", "",
         "settings file \"{prefix}/second/KAVRO.ini\" is present"},
        {"a link to a loaded copy would share its settings", "",
         "server { listen 127.0.0.1:8; qelmor_filter {filter}; qelmor on; }\n"
         "server { listen 127.0.0.1:9; qelmor_filter {linked}; qelmor on; }\n",
         "", "the filter library \"{linked}\" is the same file as \"{filter}\""},
        {"filter inside a location", "",
         "server { listen 127.0.0.1:8; location / { qelmor_filter {filter}; } }\n", "",
         "\"qelmor_filter\" directive is not allowed here"},
        {"filter named twice in a server", "",
         "server { listen 127.0.0.1:8; qelmor_filter {filter}; qelmor_filter {second}; }\n", "",
         "\"qelmor_filter\" directive is duplicate"},
        {"switch with a bad value", "qelmor_filter {filter};\n",
         "server { listen 127.0.0.1:8; root {root}; qelmor yes; }\n", "",
         "invalid value \"yes\" in \"qelmor\" directive"},
        {"metrics page in a location", "qelmor_filter {filter};\n",
         "server { listen 127.0.0.1:8; root {root}; qelmor on;\n"
         "    location = /metrics { qelmor_metrics; allow 127.0.0.1; deny all; } }\n",
         "",
         QELMOR_NGINX_COUNTING ? ""
                               : "\"qelmor_metrics\" directive is not available: this module "
                                 "was built without counting (QELMOR_COUNTING=OFF)"},
        {"metrics page without a filter", "",
         "server { listen 127.0.0.1:8; location = /metrics { qelmor_metrics; } }\n", "",
         QELMOR_NGINX_COUNTING ? "" : "was built without counting"},
        {"metrics page named twice", "",
         "server { listen 127.0.0.1:8; location = /m { qelmor_metrics; qelmor_metrics; } }\n",
         "",
         QELMOR_NGINX_COUNTING ? "\"qelmor_metrics\" directive is duplicate"
                               : "was built without counting"},
        {"metrics page with an argument", "",
         "server { listen 127.0.0.1:8; location = /m { qelmor_metrics on; } }\n", "",
         "invalid number of arguments in \"qelmor_metrics\" directive"},
        {"metrics page in a server block", "",
         "server { listen 127.0.0.1:8; qelmor_metrics; }\n", "",
         "\"qelmor_metrics\" directive is not allowed here"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string conf = Expand(
            "load_module {module};\n" + c.top + "error_log {prefix}/error.log;\n" +
            "pid {prefix}/nginx.pid;\nevents {}\nhttp {\n    access_log off;\n" +
            "    client_body_temp_path {prefix}/body;\n    proxy_temp_path {prefix}/proxy;\n" +
            "    fastcgi_temp_path {prefix}/fastcgi;\n    uwsgi_temp_path {prefix}/uwsgi;\n" +
            "    scgi_temp_path {prefix}/scgi;\n" + c.http + "}\n" + c.after);
        const ProgramResult result = Check(conf);
        if (c.complaint.empty()) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_NE(result.err.find("test is successful"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(Expand(c.notice)), std::string::npos) << result.err;
        } else {
            EXPECT_NE(result.exitCode, 0) << result.err;
            EXPECT_NE(result.err.find(Expand(c.complaint)), std::string::npos) << result.err;
        }
    }
}

// The real filter refuses to register when memory cannot hold its KAVRO.ini
// (a sparse file of 2 TiB, which takes no disk); nginx -t fails and says why.
TEST_F(NginxConfig, SettingsThatMemoryCannotHoldFailTheTest) {
    if (!Nginx().preload.empty()) {
        GTEST_SKIP() << "the sanitizer's operator new ends the process instead of throwing";
    }
    ASSERT_EQ(truncate(dir_->File("filter/KAVRO.ini").c_str(), off_t(2) << 40), 0);
    dir_->Write("nginx.conf",
                Expand("load_module {module};\nqelmor_filter {filter};\n"
                       "error_log {prefix}/error.log;\npid {prefix}/nginx.pid;\nevents {}\n"));
    // Whatever the machine's overcommit policy, 2 TiB are not granted.
    const ProgramResult result =
        RunProgram({"/bin/sh", "-c", "ulimit -v 4194304 && exec \"$0\" \"$@\"", Nginx().program,
                    "-t", "-p", dir_->Path() + "/", "-c", dir_->File("nginx.conf")});
    EXPECT_NE(result.exitCode, 0) << result.err;
    for (const std::string said :
         {"qelmor: error: the settings could not be read into memory",
          "the filter \"{filter}\" refused to register (GetFilterVersion failed) with the settings "
          "in \"{prefix}/filter/KAVRO.ini\""}) {
        EXPECT_NE(result.err.find(Expand(said)), std::string::npos) << result.err;
    }
}

TEST_F(NginxConfig, SampleConfigurationIsAccepted) {
    const std::string conf = SampleConfiguration({});
    const ProgramResult result = Check(Expand(conf));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("test is successful"), std::string::npos) << result.err;
}

struct SampleCase {
    const char* name;
    std::string request;
    long status;  // 0: closed without an answer
};

// The sample configuration, run: only requests that name its site reach it.
TEST_F(NginxConfig, SampleConfigurationAnswersOnlyItsSite) {
    const std::string conf = SampleConfiguration({
        {"listen [::]:80;", ""},
        {"listen 80", "listen 127.0.0.1:{port}"},
    });
    if (::testing::Test::HasFailure()) return;
    ChildProcess nginx;
    int port = 0;
    // The port is free when we look, not necessarily when nginx binds it.
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        port = FreeLoopbackPort();
        std::string expanded = Expand(conf);
        ReplaceAll(expanded, "{port}", std::to_string(port));
        dir_->Write("nginx.conf", expanded);
        ASSERT_TRUE(nginx.Start({Nginx().program, "-p", dir_->Path() + "/", "-c",
                                 dir_->File("nginx.conf"), "-g", "daemon off;"},
                                NginxEnvironment()));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (nginx.Running() && !Accepts(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (!Accepts(port)) {
            nginx.Stop(SIGQUIT, 15s);
            ASSERT_NE(nginx.Errors().find("Address already in use"), std::string::npos)
                << nginx.Errors() << ReadFile(dir_->File("error.log"));
            port = 0;
        }
    }
    ASSERT_NE(port, 0);

    const std::string close = "Connection: close\r\n\r\n";
    const SampleCase cases[] = {
        {"the site's name", "GET / HTTP/1.1\r\nHost: video.example.com\r\n" + close, 200},
        {"another name", "GET / HTTP/1.1\r\nHost: elsewhere.test\r\n" + close, 0},
        {"the address",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + close, 0},
        {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 0},
        {"HTTP/0.9", "GET /\r\n", 0},
        {"absolute target naming another host",
         "GET http://elsewhere.test/ HTTP/1.1\r\nHost: video.example.com\r\n" + close, 0},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RawResult raw = RawExchange(port, c.request);
        EXPECT_EQ(raw.received.starts_with("HTTP/1.1 ") ? std::atol(raw.received.c_str() + 9) : 0,
                  c.status)
            << raw.received;
        if (c.status == 200) {
            EXPECT_TRUE(raw.received.ends_with("\r\n\r\nhome\n")) << raw.received;
        } else {
            EXPECT_EQ(raw.received, "");
        }
    }
    EXPECT_EQ(nginx.Stop(SIGQUIT, 15s), 0) << nginx.Errors();
}

// A running nginx over the Video site of the shared table.
class NginxModule : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unavailable = NginxUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        site_ = std::make_unique<SiteFolder>(Layout(SiteKind::Video));
    }

    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->Stop(), "");
        }
    }

    void Start(const std::string& httpDirectives = {}, const std::string& serverDirectives = {}) {
        host_ = std::make_unique<NginxHost>(httpDirectives, false, serverDirectives);
        std::string error;
        ASSERT_TRUE(host_->Start(*site_, error)) << error;
    }

    std::string FilterFile(const std::string& name) const {
        return std::filesystem::path(site_->Filter()).parent_path() / name;
    }

    // The super-class file, on a connection of its own that any worker may
    // take.
    RawResult FetchSecret() const {
        return RawExchange(
            host_->Port(),
            "GET /data.mdb HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }

    static bool WaitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return done();
    }

    // The clip, or the notice it is diverted to.
    std::string FetchClip(const std::string& token, std::vector<std::string> headers = {}) {
        headers.push_back("User-Agent: NSPlayer/9.0");
        HttpRequest request;
        request.url =
            "http://127.0.0.1:" + std::to_string(host_->Port()) + "/media/clip.mp4?kavro=" + token;
        request.headers = headers;
        const HttpResponse response = client_.Send(request);
        EXPECT_EQ(response.status, 200);
        const auto& files = Layout(SiteKind::Video).files;
        if (response.body == files.at("media/clip.mp4")) return "clip";
        if (response.body == files.at("KAVRO.mp4")) return "notice";
        return "other: " + std::to_string(response.body.size()) + " bytes";
    }

    std::unique_ptr<SiteFolder> site_;
    std::unique_ptr<NginxHost> host_;
    HttpClient client_;
};

struct ForwardedCase {
    const char* name;
    std::vector<std::string> headers;
    std::string tokenAddress;
    std::string served;
};

TEST_F(NginxModule, ClientAddressComesFromTheRealIpModule) {
    Start("    set_real_ip_from 127.0.0.1;\n    real_ip_header X-Forwarded-For;\n");
    const ForwardedCase cases[] = {
        {"forwarded client, its token", {"X-Forwarded-For: 10.1.2.3"}, "10.1.2.3", "clip"},
        {"forwarded client, the proxy's token",
         {"X-Forwarded-For: 10.1.2.3"},
         "127.0.0.1",
         "notice"},
        {"direct client, its token", {}, "127.0.0.1", "clip"},
        {"direct client, another's token", {}, "10.1.2.3", "notice"},
    };
    for (const ForwardedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FetchClip(VideoToken(c.tokenAddress), c.headers), c.served);
    }
}

TEST_F(NginxModule, ForwardedAddressIsIgnoredWithoutRealIp) {
    Start();
    EXPECT_EQ(FetchClip(VideoToken("10.1.2.3"), {"X-Forwarded-For: 10.1.2.3"}), "notice");
    EXPECT_EQ(FetchClip(VideoToken("127.0.0.1"), {"X-Forwarded-For: 10.1.2.3"}), "clip");
}

TEST_F(NginxModule, ReloadReadsKavroIniAgain) {
    Start();
    ASSERT_EQ(FetchClip(VideoToken("127.0.0.1")), "clip");

    std::string ini = *Layout(SiteKind::Video).ini;
    ReplaceAll(ini, "PubKey=e2e-key", "PubKey=rotated-key");
    std::ofstream(std::filesystem::path(site_->Filter()).parent_path() / "KAVRO.ini") << ini;
    const std::string rotated = Md5Hex("rotated-key127.0.0.1");
    host_->Reload();

    // The old workers finish; the new ones answer with the new key.
    std::string served;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((served = FetchClip(rotated)) != "clip" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(served, "clip");
    EXPECT_EQ(FetchClip(VideoToken("127.0.0.1")), "notice");
    EXPECT_EQ(host_->Problems(), "");

    // Both registrations, at the start and at the reload, name the module's
    // version beside the filter's.
    const std::string registered = ": qelmor module " + ProjectVersion() + ": filter \"" +
                                   site_->Filter() +
                                   "\": \"qelmor.0\", version 4.0, flags 0x00081000\n";
    const std::string log = host_->ErrorLog();
    size_t notices = 0;
    for (size_t at = log.find(registered); at != std::string::npos;
         at = log.find(registered, at + 1))
        ++notices;
    EXPECT_EQ(notices, 2u) << log;
}

struct ReasonLogCase {
    const char* name;
    std::string settings;  // after kVideoIni
    std::string sent;      // X-Qelmor-Reason of the refusal
    std::string logged;    // $qelmor_reason of the refusal
};

// The reason in the access log comes from the filter's decision note:
// ReasonLog=1 logs it and sends the client nothing; ReasonHeader sends it
// and logs it; a pass is logged without one.
TEST_F(NginxModule, ReasonIsLoggedAsTheSettingsAsk) {
    const ReasonLogCase cases[] = {
        {"ReasonLog=1: logged, not sent", "ReasonLog=1\n", "", "super-class"},
        {"ReasonLog=1 beside ReasonHeader=0", "ReasonHeader=0\nReasonLog=1\n", "",
         "super-class"},
        {"ReasonHeader=1: sent and logged", "ReasonHeader=1\n", "super-class", "super-class"},
        {"both", "ReasonHeader=1\nReasonLog=1\n", "super-class", "super-class"},
        {"ReasonHeader with another value", "ReasonHeader=2\n", "super-class", "super-class"},
        {"neither", "", "", "-"},
        {"ReasonLog=0", "ReasonLog=0\n", "", "-"},
    };
    for (const ReasonLogCase& c : cases) {
        SCOPED_TRACE(c.name);
        site_ = std::make_unique<SiteFolder>(Layout(SiteKind::Video));  // and logs of its own
        std::ofstream(FilterFile("KAVRO.ini")) << kVideoIni + c.settings;
        Start();
        const RawResult refused = FetchSecret();
        EXPECT_TRUE(refused.received.starts_with("HTTP/1.1 403")) << refused.received;
        const size_t header = refused.received.find("\r\nX-Qelmor-Reason: ");
        EXPECT_EQ(header == std::string::npos
                      ? std::string()
                      : refused.received.substr(
                            header + 19, refused.received.find("\r\n", header + 2) - header - 19),
                  c.sent);
        EXPECT_EQ(FetchClip(VideoToken("127.0.0.1")), "clip");
        // nginx logs a request once its response is sent.
        std::vector<std::string> lines;
        ASSERT_TRUE(WaitUntil([&] {
            std::istringstream log(host_->AccessLog());
            lines.clear();
            for (std::string line; std::getline(log, line);)
                lines.push_back(line);
            return lines.size() == 2;
        })) << host_->AccessLog();
        EXPECT_TRUE(lines[0].ends_with(" reason=" + c.logged)) << lines[0];
        EXPECT_TRUE(lines[1].ends_with(" NEXT reason=-")) << lines[1];
        EXPECT_EQ(host_->Stop(), "");
        host_.reset();
    }
}

struct RejectedReloadCase {
    const char* name;
    std::string ini;  // KAVRO.ini when nginx.conf gets its syntax error
};

// A reload that nginx rejects keeps the settings of the configuration it
// keeps, in the master too: workers forked after it, as a crashed one is
// replaced, still refuse the super-class file.
TEST_F(NginxModule, ReloadThatNginxRejectsChangesNothing) {
    std::string withoutSuper = *Layout(SiteKind::Video).ini;
    ReplaceAll(withoutSuper, "SuperExt=.mdb\n", "");
    const RejectedReloadCase cases[] = {
        {"settings file of nothing but blanks", " \n"},
        {"settings that no longer guard .mdb", withoutSuper},
    };
    for (const RejectedReloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        site_ = std::make_unique<SiteFolder>(Layout(SiteKind::Video));  // and logs of its own
        Start();
        ASSERT_TRUE(FetchSecret().received.starts_with("HTTP/1.1 403")) << host_->Logs();

        std::ofstream(FilterFile("KAVRO.ini")) << c.ini;
        std::ofstream(host_->ConfigurationFile(), std::ios::app) << "not_a_directive;\n";
        host_->Reload();
        // Refused for the settings file, or else for the syntax error.
        ASSERT_TRUE(WaitUntil([&] {
            return host_->ErrorLog().find("[emerg]") != std::string::npos;
        })) << host_->Logs();

        // Every worker is replaced: every request reaches one forked after
        // the rejected reload.
        const std::vector<pid_t> before = host_->Workers();
        ASSERT_EQ(before.size(), 2u);
        for (const pid_t worker : before)
            kill(worker, SIGKILL);
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<pid_t> now = host_->Workers();
            return now.size() == 2 && Accepts(host_->Port()) &&
                   std::find_first_of(now.begin(), now.end(), before.begin(), before.end()) ==
                       now.end();
        })) << host_->Logs();

        int served = 0, refused = 0;
        for (int i = 0; i < 40; ++i) {
            const RawResult raw = FetchSecret();
            served += raw.received.ends_with("\r\n\r\nsecret");
            refused +=
                raw.received.starts_with("HTTP/1.1 403") && raw.received.ends_with(kVideoBlockPage);
        }
        EXPECT_EQ(served, 0);
        EXPECT_EQ(refused, 40);

        // What went wrong is what the test did: the reload, the kills.
        std::istringstream problems(host_->Stop());
        host_.reset();
        for (std::string line; std::getline(problems, line);) {
            if (line.find("[emerg]") == std::string::npos &&
                line.find("exited on signal 9") == std::string::npos)
                ADD_FAILURE() << line;
        }
    }
}

struct CommitRefusalCase {
    const char* name;
    int registrations;  // that the filter accepts, counted from the start
    bool reload;
    std::string alert;   // how it ends
    std::string answer;  // the status line, or nothing when closed unanswered
};

// The settings file passed the check while the configuration was read and
// is refused at the commit. The master goes on and says so, and the filter
// is still called: one that never registered refuses every request.
TEST_F(NginxModule, RegistrationRefusedAtTheCommitIsAnAlert) {
    const CommitRefusalCase cases[] = {
        {"at the start: nothing is served", 1, false,
         "it has no settings in force and refuses every request until a reload registers it\n", ""},
        {"at a reload: the settings it ran on stay", 3, true,
         "the settings it ran on stay in force\n", "HTTP/1.1 200 OK"},
    };
    for (const CommitRefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        site_ = std::make_unique<SiteFolder>(Layout(SiteKind::Video));
        std::filesystem::copy_file(QELMOR_RATIONED_FILTER_LIBRARY, site_->Filter(),
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(FilterFile("registrations")) << c.registrations;
        Start();
        if (c.reload) {
            host_->Reload();
            WaitUntil([&] { return host_->ErrorLog().find("[alert]") != std::string::npos; });
        }
        const RawResult raw = FetchSecret();
        EXPECT_EQ(raw.received.substr(0, raw.received.find("\r\n")), c.answer);
        const std::string problems = host_->Stop();
        host_.reset();
        EXPECT_NE(problems.find("[alert]"), std::string::npos) << problems;
        EXPECT_TRUE(problems.ends_with(
            "the filter \"" + site_->Filter() + "\" refused to register with the settings in \"" +
            FilterFile("KAVRO.ini") + "\", accepted when the configuration was read; " + c.alert))
            << problems;
        EXPECT_EQ(std::count(problems.begin(), problems.end(), '\n'), 1) << problems;
    }
}

struct BackgroundUpdateCase {
    const char* name;
    std::string location;  // the proxied location; {origin} is the origin's port
};

// A stale cache entry is served while nginx refreshes it in the background,
// in a clone of the request that starts where the request was, in the
// content phase, with our content handler; the update must reach the origin
// as it does on nginx alone. The origin's answers are stale from the start,
// so each request that finds one starts an update.
TEST_F(NginxModule, StaleCacheEntryIsUpdatedInTheBackground) {
    const std::string cached =
        "            proxy_cache qelmor_cache;\n"
        "            proxy_cache_use_stale updating;\n"
        "            proxy_cache_background_update on;\n";
    const BackgroundUpdateCase cases[] = {
        {"proxy_pass inside an if",
         "        location /cached/ {\n" + cached +
             "            if ($request_method = GET) { proxy_pass http://127.0.0.1:{origin}; }\n"
             "        }\n"},
        {"proxy_pass beside an if",
         "        location /cached/ {\n" + cached +
             "            proxy_pass http://127.0.0.1:{origin};\n"
             "            if ($request_method = GET) { }\n"
             "        }\n"},
        {"proxy_pass without an if",
         "        location /cached/ {\n" + cached +
             "            proxy_pass http://127.0.0.1:{origin};\n"
             "        }\n"},
    };
    for (const BackgroundUpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        site_ = std::make_unique<SiteFolder>(Layout(SiteKind::Video));
        const std::string page = site_->Folder() + "/origin/cached/page.html";
        const std::string origin = std::to_string(FreeLoopbackPort());
        std::string location = c.location;
        ReplaceAll(location, "{origin}", origin);
        std::filesystem::create_directories(std::filesystem::path(page).parent_path());
        std::ofstream(page) << "first\n";
        Start("    qelmor on;\n    proxy_cache_path " + site_->Folder() +
                  "/cache keys_zone=qelmor_cache:1m;\n"
                  "    server {\n        listen 127.0.0.1:" + origin + ";\n        root " +
                  site_->Folder() + "/origin;\n        add_header X-Accel-Expires @1;\n    }\n",
              location);
        const std::string url = "http://127.0.0.1:" + std::to_string(host_->Port()) +
                                "/cached/page.html";
        EXPECT_EQ(client_.Get(url).body, "first\n");
        std::ofstream(page) << "second\n";
        EXPECT_EQ(client_.Get(url).body, "first\n");
        EXPECT_TRUE(WaitUntil([&] { return client_.Get(url).body == "second\n"; }))
            << host_->Logs();
        EXPECT_EQ(host_->Stop(), "");
        host_.reset();
    }
}

// The slice module fetches a file a range at a time, each range in a clone
// of the request that starts in the content phase, as a background update
// does; every range must arrive, whether or not an "if" sits beside the
// proxy_pass.
TEST_F(NginxModule, SlicedDownloadArrivesWhole) {
    const std::string sliced =
        "            slice 64k;\n"
        "            proxy_set_header Range $slice_range;\n"
        "            proxy_pass http://127.0.0.1:{origin};\n";
    const BackgroundUpdateCase cases[] = {
        {"slices without an if", "        location /sliced/ {\n" + sliced + "        }\n"},
        {"slices beside an if",
         "        location /sliced/ {\n" + sliced +
             "            if ($request_method = GET) { }\n        }\n"},
    };
    for (const BackgroundUpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        site_ = std::make_unique<SiteFolder>(Layout(SiteKind::Video));
        const std::string file = site_->Folder() + "/origin/sliced/film.bin";
        const std::string origin = std::to_string(FreeLoopbackPort());
        std::string location = c.location;
        ReplaceAll(location, "{origin}", origin);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::string bytes;
        for (size_t i = 0; bytes.size() < 200 * 1024; ++i)
            bytes += std::to_string(i) + '\n';
        std::ofstream(file) << bytes;
        Start("    qelmor on;\n    server {\n        listen 127.0.0.1:" + origin +
                  ";\n        root " + site_->Folder() + "/origin;\n    }\n",
              location);
        const std::string url = "http://127.0.0.1:" + std::to_string(host_->Port()) +
                                "/sliced/film.bin";
        EXPECT_TRUE(client_.Get(url).body == bytes) << host_->Logs();
        EXPECT_EQ(host_->Stop(), "");
        host_.reset();
    }
}

struct SiteCase {
    const char* name;
    std::string host;   // the Host header, which chooses the server
    std::string token;  // empty: none
    std::string served;
};

// Two sites in one nginx, each with its own copy of the library and its own
// KAVRO.ini (key and host name): each judges by its own settings only.
TEST_F(NginxModule, EachServerJudgesWithItsOwnFilter) {
    const TempDir second(WorkFolder(), "second-site-");
    second.Write("site/media/clip.mp4", Layout(SiteKind::Video).files.at("media/clip.mp4"));
    second.Write("site/KAVRO.mp4", Layout(SiteKind::Video).files.at("KAVRO.mp4"));
    second.Copy(FilterLibrary(), "filter/qelmor.so");
    std::string secondIni = *Layout(SiteKind::Video).ini;
    ReplaceAll(secondIni, "PubKey=e2e-key", "PubKey=second-key\nDomainName=second.test");
    second.Write("filter/KAVRO.ini", secondIni);
    std::ofstream(std::filesystem::path(site_->Filter()).parent_path() / "KAVRO.ini")
        << *Layout(SiteKind::Video).ini << "DomainName=first.test\n";

    host_ = std::make_unique<NginxHost>(
        "    server {\n        listen 127.0.0.1:{port};\n"
        "        server_name second.test www.second.test;\n        root " +
            second.File("site") + ";\n        qelmor_filter " + second.File("filter/qelmor.so") +
            ";\n        qelmor on;\n    }\n",
        false, "        server_name first.test 127.0.0.1;\n");
    std::string error;
    ASSERT_TRUE(host_->Start(*site_, error)) << error;

    const std::string firstToken = VideoToken("127.0.0.1");
    const std::string secondToken = Md5Hex("second-key127.0.0.1");
    const SiteCase cases[] = {
        {"first site, its token", "first.test", firstToken, "clip"},
        {"first site, the second's token", "first.test", secondToken, "notice"},
        {"first site, no token", "first.test", "", "notice"},
        {"second site, its token", "second.test", secondToken, "clip"},
        {"second site, the first's token", "second.test", firstToken, "notice"},
        {"second site, no token", "second.test", "", "notice"},
        // A name that is not the site's DomainName is not examined: each
        // server compares with its own.
        {"first server, another name", "127.0.0.1", "", "clip"},
        {"second server, another name", "www.second.test", "", "clip"},
    };
    for (const SiteCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FetchClip(c.token, {"Host: " + c.host}), c.served);
    }
    EXPECT_EQ(host_->Problems(), "");
}

// What the filter is told the host is, through the stub filter's report of
// its server variables: the name nginx chose the server by.
class NginxHostName : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unavailable = NginxUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        site_ = std::make_unique<SiteFolder>(Layout(SiteKind::Probe));
        // Named, so that a request that names no host shows which server
        // took it; not bound to the name, so that every other name gets
        // here too.
        host_ = std::make_unique<NginxHost>("", true, "        server_name www.example.test;\n");
        std::string error;
        ASSERT_TRUE(host_->Start(*site_, error)) << error;
    }

    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->Stop(), "");
        }
    }

    // The HTTP_HOST line of the report, or what came back instead.
    static std::string ReportedHost(long status, const std::string& body) {
        if (status != 403) return "status " + std::to_string(status);
        const size_t at = body.find("\nHTTP_HOST");
        if (at == std::string::npos) return "no HTTP_HOST in the report";
        return body.substr(at + 1, body.find('\n', at + 1) - at - 1);
    }

    std::unique_ptr<SiteFolder> site_;
    std::unique_ptr<NginxHost> host_;
};

struct HostHeaderCase {
    const char* name;
    std::string host;      // the Host header, or :authority over HTTP/2
    std::string reported;  // "HTTP_HOST=..." or "status N"
};

TEST_F(NginxHostName, FilterSeesTheNameTheServerWasChosenBy) {
    const HostHeaderCase cases[] = {
        {"address and port", "127.0.0.1:{port}", "HTTP_HOST=127.0.0.1:{port}"},
        {"capitals", "WWW.Example.TEST", "HTTP_HOST=www.example.test"},
        {"trailing dot", "www.example.test.", "HTTP_HOST=www.example.test"},
        {"empty port", "www.example.test:", "HTTP_HOST=www.example.test"},
        {"trailing dot and a port", "WWW.example.test.:8080", "HTTP_HOST=www.example.test:8080"},
        {"address in brackets with a port", "[::1]:8080", "HTTP_HOST=[::1]:8080"},
        {"port that is not a number", "www.example.test:8o", "status 400"},
        {"second port", "www.example.test:80:81", "status 400"},
    };
    for (const bool http2 : {false, true}) {
        const int port = http2 ? host_->Http2Port() : host_->Port();
        for (const HostHeaderCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (http2 ? " over HTTP/2" : " over HTTP/1.1"));
            std::string host = c.host, reported = c.reported;
            ReplaceAll(host, "{port}", std::to_string(port));
            ReplaceAll(reported, "{port}", std::to_string(port));
            HttpRequest request;
            request.url = "http://127.0.0.1:" + std::to_string(port) + "/vars/x.txt";
            request.headers = {"Host: " + host};
            request.http2 = http2;
            const HttpResponse response = HttpClient().Send(request);
            EXPECT_EQ(ReportedHost(response.status, response.body), reported);
        }
    }
    EXPECT_EQ(host_->Problems(), "");
}

struct RawHostCase {
    const char* name;
    std::string request;
    std::string reported;
};

TEST_F(NginxHostName, AbsoluteTargetsAndRequestsWithoutAHost) {
    const RawHostCase cases[] = {
        {"absolute target over another Host",
         "GET http://www.example.test/vars/x.txt HTTP/1.1\r\nHost: evil.test\r\n",
         "HTTP_HOST=www.example.test"},
        {"absolute target with capitals, a dot and a port",
         "GET http://WWW.Example.test.:8080/vars/x.txt HTTP/1.1\r\nHost: evil.test:81\r\n",
         "HTTP_HOST=www.example.test:8080"},
        {"absolute target without a port over a Host with one",
         "GET http://www.example.test/vars/x.txt HTTP/1.1\r\nHost: evil.test:81\r\n",
         "HTTP_HOST=www.example.test"},
        {"absolute target in HTTP/1.0", "GET http://www.example.test:81/vars/x.txt HTTP/1.0\r\n",
         "HTTP_HOST=www.example.test:81"},
        {"no Host: the name of the server that took it", "GET /vars/x.txt HTTP/1.0\r\n",
         "HTTP_HOST=www.example.test"},
    };
    for (const RawHostCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RawResult raw = RawExchange(host_->Port(), c.request + "Connection: close\r\n\r\n");
        long status = 0;
        if (raw.received.starts_with("HTTP/1.")) status = std::atol(raw.received.c_str() + 9);
        const size_t body = raw.received.find("\r\n\r\n");
        EXPECT_EQ(
            ReportedHost(status, body == std::string::npos ? std::string()
                                                           : "\n" + raw.received.substr(body + 4)),
            c.reported);
    }
}

// The filter runs once per file and request: its response header is added
// once, though the access and the content phase both see the file.
TEST_F(NginxHostName, FileIsJudgedOncePerRequest) {
    const RawResult raw = RawExchange(
        host_->Port(),
        "GET /header/file.txt HTTP/1.1\r\nHost: www.example.test\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(raw.received.starts_with("HTTP/1.1 200")) << raw.received;
    size_t count = 0;
    for (size_t at = raw.received.find("X-Stub:"); at != std::string::npos;
         at = raw.received.find("X-Stub:", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << raw.received;
}

struct ResultCase {
    const char* name;
    std::string target;
    std::string logged;  // $qelmor_result; {root}: the site's root
};

// $qelmor_result is written from what the filter left when the log reads
// it: a path it put in place in the host's buffer or in memory of the
// host's, what it wrote, or nothing.
TEST_F(NginxHostName, ResultIsLoggedAsTheFilterLeftIt) {
    const ResultCase cases[] = {
        {"let through", "/plain.txt", "NEXT"},
        {"page written", "/page/x.html", "FINISHED:wrote=26"},
        {"finished with nothing", "/close/x.txt", "FINISHED:closed"},
        {"diverted in the path buffer", "/divert/film.wmv", "FINISHED:path=KAVRO.wmv"},
        {"diverted through host memory", "/divert-alloc/x.txt?notice.txt",
         "FINISHED:path=notice.txt"},
        {"diverted to an absolute path", "/divert-absolute/x.txt",
         "FINISHED:path={root}/notice.txt"},
        {"let through elsewhere", "/next-divert/x.txt", "NEXT:path=notice.txt"},
        {"error", "/error/x.txt", "ERROR"},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string logged = c.logged;
        ReplaceAll(logged, "{root}", site_->Root());
        const size_t before = host_->AccessLog().size();
        RawExchange(host_->Port(), "GET " + c.target +
                                       " HTTP/1.1\r\nHost: www.example.test\r\n"
                                       "Connection: close\r\n\r\n");
        // nginx logs a request once its response is sent.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (line.empty() && std::chrono::steady_clock::now() < deadline) {
            const std::string log = host_->AccessLog();
            if (log.size() > before && log.back() == '\n') {
                line = log.substr(before, log.size() - before - 1);
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        EXPECT_TRUE(line.ends_with(" " + logged + " reason=-")) << line;
    }
    EXPECT_EQ(host_->Problems(), "");
}

struct UnderscoreCase {
    const char* name;
    std::string server;    // directives of the server
    std::string reported;  // the HTTP_USER_AGENT line of the report
};

// A header named with an underscore is HTTP_USER_AGENT as much as one named
// with a dash, where nginx lets such names in, and is joined with it.
TEST(NginxVariables, UnderscoredNamesCountWhereNginxKeepsThem) {
    const std::string unavailable = NginxUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    const UnderscoreCase cases[] = {
        {"dropped by default", "", "HTTP_USER_AGENT=Dash/1"},
        {"underscores_in_headers on", "        underscores_in_headers on;\n",
         "HTTP_USER_AGENT=Dash/1, Under/2"},
        {"ignore_invalid_headers off", "        ignore_invalid_headers off;\n",
         "HTTP_USER_AGENT=Dash/1, Under/2"},
    };
    for (const UnderscoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        SiteFolder site(Layout(SiteKind::Probe));
        NginxHost host("", false, c.server);
        std::string error;
        ASSERT_TRUE(host.Start(site, error)) << error;
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(host.Port()) + "/vars/x.txt";
        request.headers = {"User-Agent: Dash/1", "User_Agent: Under/2"};
        const HttpResponse response = HttpClient().Send(request);
        const size_t at = response.body.find("\nHTTP_USER_AGENT=");
        EXPECT_EQ(at == std::string::npos
                      ? "status " + std::to_string(response.status)
                      : response.body.substr(at + 1, response.body.find('\n', at + 1) - at - 1),
                  c.reported);
        EXPECT_EQ(host.Stop(), "");
    }
}

// The video site, with a location for every way nginx has of finding a file
// other than mapping the URI it was asked for.
const SiteLayout& WaysLayout() {
    static const SiteLayout layout = [] {
        SiteLayout site{"ways", VideoSiteFiles(), {}, FilterKind::Real, kVideoIni};
        const std::string token = VideoToken("127.0.0.1");
        site.files["tf/film.mp4"] = kVideoClip;
        site.files["tfm/film.mp4"] = kVideoClip;
        site.files["rnd/clip.mp4"] = kVideoClip;
        site.files["media/clip.mp4.gz"] = kVideoClip;
        site.files["ssi/clip.shtml"] = "<p>page</p><!--#include virtual=\"/media/clip.mp4\" -->";
        site.files["ssi/token.shtml"] =
            "<p>page</p><!--#include virtual=\"/media/clip.mp4?kavro=" + token + "\" -->";
        site.files["ssi/guide.shtml"] = "<p>page</p><!--#include virtual=\"/files/guide.zip\" -->";
        site.files["ssi/hidden.shtml"] = "<p>page</p><!--#include virtual=\"/hidden/clip.mp4\" -->";
        return site;
    }();
    return layout;
}

std::string WaysLocations(const std::string& root) {
    std::string locations =
        "        location /tf/ { try_files $uri $uri.mp4 =404; }\n"
        "        location /tfm/ { mp4; try_files $uri $uri.mp4 =404; }\n"
        "        location /ssi/ { ssi on; }\n"
        "        location /idx/ { alias {root}/media/; index clip.mp4; }\n"
        "        location /rnd/ { random_index on; }\n"
        "        location /rw/ { rewrite ^/rw/(.*)$ /media/$1 last; }\n"
        "        location /al/ { alias {root}/media/; }\n"
        "        location /gz/ { alias {root}/media/; gzip_static on; }\n"
        "        location /any/ { alias {root}/media/; satisfy any; allow 127.0.0.1; deny all; }\n"
        "        location /hidden/ { internal; alias {root}/media/; }\n"
        "        location = /accel { proxy_pass http://127.0.0.1:$server_port/app; }\n"
        "        location = /accel-token { proxy_pass http://127.0.0.1:$server_port/app-token; }\n"
        "        location = /app {\n"
        "            qelmor off;\n"
        "            add_header X-Accel-Redirect /hidden/clip.mp4;\n"
        "            return 200 \"app\\n\";\n"
        "        }\n"
        "        location = /app-token {\n"
        "            qelmor off;\n"
        "            add_header X-Accel-Redirect \"/hidden/clip.mp4?kavro={token}\";\n"
        "            return 200 \"app\\n\";\n"
        "        }\n"
        // An origin that opens a name as Windows does, without trailing
        // blanks and dots or the main stream's suffix.
        "        location /px/ { proxy_pass http://127.0.0.1:$server_port/trim/; }\n"
        "        location ~ \"^/trim/(.+\\.mp4)(?:[ .]+|::\\$DATA)$\" {\n"
        "            qelmor off;\n"
        "            alias {root}/media/$1;\n"
        "        }\n"
        // A proxied location whose origin answers only names longer than
        // a path buffer of PATH_MAX bytes, with the clip.
        "        location /long/ { proxy_pass http://127.0.0.1:{port}/whole/; }\n"
        "        location ~ \"^/whole/.{4096,}$\" {\n"
        "            qelmor off;\n"
        "            rewrite ^ /media/clip.mp4 break;\n"
        "        }\n"
        // The notice clip of .flv is missing; its 404 page is a clip.
        "        location = /KAVRO.flv { error_page 404 /media/clip.mp4; }\n";
    ReplaceAll(locations, "{root}", root);
    ReplaceAll(locations, "{token}", VideoToken("127.0.0.1"));
    return locations;
}

class NginxWays : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unavailable = NginxUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        site_ = std::make_unique<SiteFolder>(WaysLayout());
        host_ = std::make_unique<NginxHost>("", false, WaysLocations(site_->Root()));
        std::string error;
        ASSERT_TRUE(host_->Start(*site_, error)) << error;
    }

    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->Stop(), "");
        }
    }

    // Which of the site's files the answer holds, whole or within a page.
    static std::string Holds(const HttpResponse& response) {
        const std::pair<const char*, std::string> known[] = {
            {"clip", kVideoClip},
            {"notice", kVideoNotice},
            {"guide", kVideoGuide},
            {"block page", kVideoBlockPage},
        };
        for (const auto& [name, content] : known) {
            if (response.body.find(content) != std::string::npos) return name;
        }
        return "nothing (status " + std::to_string(response.status) + ")";
    }

    std::unique_ptr<SiteFolder> site_;
    std::unique_ptr<NginxHost> host_;
};

struct WayCase {
    const char* name;
    std::string target;
    std::string holds;
};

TEST_F(NginxWays, EveryFileIsJudgedUnderTheNameItIsServedBy) {
    const std::string token = "?kavro=" + VideoToken("127.0.0.1");
    std::string deep;
    while (deep.size() < 5000)
        deep += "directory/";
    const WayCase cases[] = {
        {"try_files adds the extension", "/tf/film", "notice"},
        {"try_files adds the extension, with the token", "/tf/film" + token, "clip"},
        {"try_files finds the name asked for", "/tf/film.mp4", "notice"},
        {"try_files before the mp4 module", "/tfm/film", "notice"},
        {"try_files before the mp4 module, with the token", "/tfm/film" + token, "clip"},
        {"SSI includes a media file", "/ssi/clip.shtml", "notice"},
        {"SSI includes a media file with its token", "/ssi/token.shtml", "clip"},
        {"SSI includes a download", "/ssi/guide.shtml", "block page"},
        {"SSI includes an internal location", "/ssi/hidden.shtml", "notice"},
        {"index file", "/idx/", "notice"},
        {"index file, with the token", "/idx/" + token, "clip"},
        {"random index", "/rnd/", "notice"},
        {"random index, with the token", "/rnd/" + token, "clip"},
        {"rewrite last", "/rw/clip.mp4", "notice"},
        {"rewrite last, with the token", "/rw/clip.mp4" + token, "clip"},
        {"alias", "/al/clip.mp4", "notice"},
        {"gzip_static", "/gz/clip.mp4", "notice"},
        {"satisfy any with an allowed address", "/any/clip.mp4", "notice"},
        {"internal location asked for", "/hidden/clip.mp4", "nothing (status 404)"},
        {"X-Accel-Redirect", "/accel", "notice"},
        {"X-Accel-Redirect with the token", "/accel-token", "clip"},
        {"error page of a missing notice clip", "/media/other.flv", "notice"},
        {"a proxied name with a trailing blank", "/px/clip.mp4%20", "notice"},
        // "." is in CommonExt's ".css.png", a class tested before media.
        {"a proxied name with a trailing dot", "/px/clip.mp4.", "block page"},
        {"a proxied main stream", "/px/clip.mp4::$DATA", "notice"},
        // Judged whole, however long: neither refused for its length nor
        // let by unjudged.
        {"a proxied page of 5,000 bytes", "/long/" + deep + "page.html", "clip"},
        {"a proxied media name of 5,000 bytes", "/long/" + deep + "clip.mp4", "notice"},
        {"a proxied media name of 5,000 bytes, with the token",
         "/long/" + deep + "clip.mp4" + token, "clip"},
    };
    HttpClient client;
    for (const WayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response =
            client.Get("http://127.0.0.1:" + std::to_string(host_->Port()) + c.target,
                       {"User-Agent: NSPlayer/9.0", "Accept-Encoding: gzip"});
        EXPECT_EQ(Holds(response), c.holds);
    }
    EXPECT_EQ(host_->Problems(), "");
    if (HasFailure()) std::cerr << host_->Logs() << "\n";
}

// The Signed site, with locations that serve another file than the one
// asked for, and an origin of sliced downloads beside the document root.
const SiteLayout& AskedLayout() {
    static const SiteLayout layout = [] {
        SiteLayout site = Layout(SiteKind::Signed);
        site.name = "asked";
        site.outside["origin/film.ts"] = PatternBytes(40000, 13);
        return site;
    }();
    return layout;
}

std::string AskedLocations(const std::string& folder) {
    std::string locations =
        "        location /short/ { rewrite ^/short/(.*)$ /media/$1; }\n"
        "        location /latest/ { try_files /media/film/seg2.ts =404; }\n"
        "        location /media/film/ { index index.m3u8; }\n"
        // An error page goes without the query unless it is passed on.
        "        location = /gone.ts { error_page 404 = /media/film/seg1.ts?$args; }\n"
        "        location /sliced/ {\n"
        "            slice 8k;\n"
        "            proxy_set_header Range $slice_range;\n"
        "            proxy_pass http://127.0.0.1:{port}/origin/;\n"
        "        }\n"
        "        location /cut/ { rewrite ^/cut/(.*)$ /sliced/$1 last; }\n"
        "        location /origin/ { qelmor off; alias {folder}/origin/; }\n";
    ReplaceAll(locations, "{folder}", folder);
    return locations;
}

struct AskedCase {
    const char* name;
    std::string path;    // the one asked for
    std::string scope;   // of the link it carries
    std::string served;  // the file that comes back whole; empty: refused
    std::string reason = {};
};

// A rewrite, try_files, index or error_page changes the URI, and a
// subrequest has one of its own; a link covers the one the client asked
// for, in the main request and in each slice of it.
TEST(NginxAskedPath, SignedLinkCoversThePathTheClientAskedFor) {
    const std::string unavailable = NginxUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    const SiteFolder site(AskedLayout());
    NginxHost host("", false, AskedLocations(site.Folder()));
    std::string error;
    ASSERT_TRUE(host.Start(site, error)) << error;

    const std::string outside = "../origin/film.ts";
    const AskedCase cases[] = {
        {"rewrite, the link of the path asked for", "/short/film/seg1.ts", "/short/",
         "media/film/seg1.ts"},
        {"rewrite, the link of the rewritten path", "/short/film/seg1.ts", "/media/film/", "",
         "token-out-of-scope"},
        {"try_files, the link of the path asked for", "/latest/", "/latest/", "media/film/seg2.ts"},
        {"try_files, the link of the file found", "/latest/", "/media/film/seg2.ts", "",
         "token-out-of-scope"},
        {"index, the link of the folder asked for", "/media/film/", "/media/film/",
         "media/film/index.m3u8"},
        {"index, the link of the index file", "/media/film/", "/media/film/index.m3u8", "",
         "token-out-of-scope"},
        {"error_page, the link of the path asked for", "/gone.ts", "/gone.ts",
         "media/film/seg1.ts"},
        {"slices, the link of the path asked for", "/sliced/film.ts", "/sliced/", outside},
        {"slices after a rewrite, the link of the path asked for", "/cut/film.ts", "/cut/",
         outside},
        {"slices after a rewrite, the link of the rewritten path", "/cut/film.ts", "/sliced/", "",
         "token-out-of-scope"},
    };
    const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            3600;
    HttpClient client;
    for (const AskedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response =
            client.Get("http://127.0.0.1:" + std::to_string(host.Port()) + c.path +
                       "?kavro=" + testing::OracleSignedLink(kLinkKey, expires, c.scope, ""));
        if (c.served.empty()) {
            EXPECT_EQ(response.status, 403);
            EXPECT_EQ(response.Header("x-qelmor-reason"), c.reason);
        } else {
            const std::string file = c.served == outside
                                         ? AskedLayout().outside.at("origin/film.ts")
                                         : AskedLayout().files.at(c.served);
            EXPECT_EQ(response.status, 200) << response.Header("x-qelmor-reason");
            EXPECT_TRUE(response.body == file)
                << response.body.size() << " bytes of " << file.size() << ": "
                << response.body.substr(0, 300);
        }
    }
    EXPECT_EQ(host.Problems(), "");
    if (::testing::Test::HasFailure()) std::cerr << host.Logs() << "\n";
    EXPECT_EQ(host.Stop(), "");
}

}  // namespace
}  // namespace qelmor::e2e
