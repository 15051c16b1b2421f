/*
 * Starts and watches the servers the end-to-end tests talk to: qelmor-serve through a
 * ServeProcess, and nginx with the module through a ChildProcess and an nginx.conf written for
 * each start. A SiteFolder lays out a site in a fresh work folder first; a host is then started on
 * it, asked for its port, logs and problems, and finally stopped, where any text returned means
 * something went wrong. Reloads are confirmed only by evidence: a new line on qelmor-serve's
 * output, or a new set of nginx workers. Both kinds of reload give up after 20 s. Problems gather
 * sanitizer reports, the serious lines of nginx's error log, and whether the server is gone.
 */
#include "tests/e2e/Hosts.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qelmor::e2e {
namespace {

using namespace std::chrono_literals;

// Counts matches that may overlap, because the search resumes one byte after each match. For
// example, "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// What a sanitizer, or a crashing worker, leaves in a server's output.
std::string SanitizerReport(const std::string& errors) {
    // The first marker in this list that appears wins, even when another one occurs earlier in the
    // text. At most 2000 characters from it are kept; the result is empty when no marker is found.
    for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
        const size_t at = errors.find(mark);
        if (at != std::string::npos) return errors.substr(at, 2000);
    }
    return {};
}

class ServeHost : public Host {
  public:
    // Four threads serve the site. A site without an ini file needs --allow-default-config to run
    // on the defaults. When the server fails to start, its output goes into `error`.
    bool Start(const SiteFolder& site, std::string& error) override {
        std::vector<std::string> arguments{"--root",      site.Root(), "--filter",
                                           site.Filter(), "--threads", "4"};
        if (!site.Layout().ini) arguments.push_back("--allow-default-config");
        if (!site.Layout().serverName.empty()) {
            arguments.insert(arguments.end(), {"--server-name", site.Layout().serverName});
        }
        if (server_.Start(arguments)) return true;
        error = "qelmor-serve did not start:\n" + Logs();
        return false;
    }

    // An empty result means a zero exit code and no sanitizer report.
    std::string Stop() override {
        const int code = server_.Stop();
        std::string problems = SanitizerReport(server_.Errors());
        if (code != 0) problems += "qelmor-serve exited with " + std::to_string(code) + "\n";
        return problems;
    }

    int Port() const override { return server_.Port(); }

    std::string Problems() override {
        std::string problems = SanitizerReport(server_.Errors());
        if (!server_.Running()) problems += "qelmor-serve is no longer running\n";
        return problems;
    }

    std::string Logs() override {
        return "--- qelmor-serve output\n" + server_.Output() + "--- qelmor-serve errors\n" +
               server_.Errors();
    }

    // Its access log goes to standard output, after the lines of its start.
    std::string AccessLog() override { return server_.Output(); }

    // It says on standard output when the settings are in force, and on
    // standard error when they are not.
    std::string ReloadSettings() override {
        // Both counts are taken before the signal, so lines left by earlier reloads are not
        // mistaken for this one.
        const std::string done = "SIGHUP: the filter registered again";
        const size_t before = Count(server_.Output(), done);
        const size_t warnings = Count(server_.Errors(), "SIGHUP: ");
        if (kill(server_.Pid(), SIGHUP) != 0) return "cannot signal qelmor-serve\n";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (Count(server_.Output(), done) == before) {
            // Any new "SIGHUP: " line on standard error counts as a refused reload, even while the
            // success line has not yet come.
            if (Count(server_.Errors(), "SIGHUP: ") != warnings)
                return "the reload was refused:\n" + server_.Errors();
            if (std::chrono::steady_clock::now() > deadline) return "no reload within 20 s\n";
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

  private:
    ServeProcess server_;
};

}  // namespace

std::string WorkFolder() {
    return QELMOR_E2E_WORK_FOLDER;
}

// The layout's files go under site/, and its outside files go at the top of the folder, beyond the
// root that is served. The filter library is copied to filter/qelmor.so, either the real one or
// the bare stub. KAVRO.ini is written beside it only when the layout has one.
SiteFolder::SiteFolder(const SiteLayout& layout)
    : layout_(layout), dir_(WorkFolder(), layout.name + "-") {
    for (const auto& [relative, content] : layout.files)
        dir_.Write("site/" + relative, content);
    for (const auto& [relative, content] : layout.outside)
        dir_.Write(relative, content);
    dir_.Copy(layout.filter == FilterKind::Real ? FilterLibrary() : BareStubFilterLibrary(),
              "filter/qelmor.so");
    if (layout.ini) dir_.Write("filter/KAVRO.ini", *layout.ini);
}

NginxHost::NginxHost(std::string httpDirectives, bool http2, std::string serverDirectives)
    : httpDirectives_(std::move(httpDirectives)),
      serverDirectives_(std::move(serverDirectives)),
      http2_(http2),
      process_(std::make_unique<ChildProcess>()) {}

NginxHost::~NginxHost() = default;

// nginx runs out of <site folder>/nginx, and logs/ must exist before it starts.
bool NginxHost::Start(const SiteFolder& site, std::string& error) {
    prefix_ = site.Folder() + "/nginx";
    std::filesystem::create_directories(prefix_ + "/logs");
    // The port is free when we look, not necessarily when nginx binds it:
    // another try takes another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        if (http2_) {
            do {
                // The HTTP/2 listener needs a port of its own, so the draw is repeated until it
                // differs from the HTTP/1 port.
                http2Port_ = FreeLoopbackPort();
            } while (http2Port_ == port_);
        }
        WriteConfiguration(site);
        if (StartOnce(error)) return true;
        // Only a port clash is worth another try. Any other failure is final and keeps its message
        // in `error`.
        if (process_->Errors().find("Address already in use") == std::string::npos) break;
        // The failed child cannot be reused, so each attempt starts with a fresh process object.
        process_ = std::make_unique<ChildProcess>();
    }
    return false;
}

std::string NginxHost::Stop() {
    // SIGQUIT: the graceful shutdown, which lets the workers finish.
    const int code = process_->Stop(SIGQUIT, 15s);
    std::string problems = CollectProblems(false);
    if (code != 0) problems += "nginx exited with " + std::to_string(code) + "\n";
    return problems;
}

std::string NginxHost::Logs() {
    return "--- nginx.conf\n" + ReadFile(prefix_ + "/nginx.conf") + "--- error.log\n" +
           ReadFile(prefix_ + "/logs/error.log") + "--- nginx standard error\n" +
           process_->Errors();
}

std::string NginxHost::AccessLog() {
    return ReadFile(prefix_ + "/logs/access.log");
}

void NginxHost::Reload() {
    kill(process_->Pid(), SIGHUP);
}

// The reload counts as done only when at least one worker runs and none of the workers from before
// remains. A new [emerg] line means nginx rejected the new configuration.
std::string NginxHost::ReloadSettings() {
    const std::vector<pid_t> before = Workers();
    const size_t emergencies = Count(ErrorLog(), "[emerg]");
    Reload();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        if (Count(ErrorLog(), "[emerg]") != emergencies)
            return "nginx refused the reload:\n" + ErrorLog();
        const std::vector<pid_t> now = Workers();
        const bool replaced =
            !now.empty() &&
            std::find_first_of(now.begin(), now.end(), before.begin(), before.end()) == now.end();
        if (replaced) return {};
        if (std::chrono::steady_clock::now() > deadline) return "no new workers within 20 s\n";
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<pid_t> NginxHost::Workers() const {
    std::vector<pid_t> workers;
    // The workers are the live, non-zombie children of our master, found by reading
    // /proc/<pid>/stat of every numeric entry.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": comm may hold blanks, not a ')'.
        const std::string stat = ReadFile(entry.path().string() + "/stat");
        const size_t closing = stat.rfind(')');
        if (closing == std::string::npos) continue;
        // For "123 (nginx: worker) S 100 ...", the text after the last ')' yields state "S" and
        // parent 100.
        std::istringstream fields(stat.substr(closing + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == process_->Pid() && state != "Z") {
            workers.push_back(pid_t(std::stol(name)));
        }
    }
    return workers;
}

std::string NginxHost::ErrorLog() const {
    return ReadFile(prefix_ + "/logs/error.log");
}

std::string NginxHost::WithPort(std::string text) const {
    const std::string port = std::to_string(port_);
    // Each "{port}" becomes the HTTP/1 port. For example, "{port}/x" with port 8080 gives
    // "8080/x". The search resumes where the replacement began; that is sound because a port
    // number cannot contain "{port}".
    for (size_t at = text.find("{port}"); at != std::string::npos; at = text.find("{port}", at))
        text.replace(at, 6, port);
    return text;
}

void NginxHost::WriteConfiguration(const SiteFolder& site) const {
    const NginxPaths& nginx = Nginx();
    const SiteLayout& layout = site.Layout();
    // The listen lines are kept without their semicolons so that " default_server" can be added in
    // the catch-all server.
    const std::string listen = "        listen 127.0.0.1:" + std::to_string(port_);
    const std::string listen2 =
        http2_ ? "        listen 127.0.0.1:" + std::to_string(http2Port_) + " http2" : "";
    // A site without KAVRO.ini runs on the defaults only by leave.
    const std::string leave = layout.ini ? "" : " allow_default_config";
    std::ostringstream conf;
    conf << "load_module " << nginx.module << ";\n"
         << "qelmor_filter " << site.Filter() << leave << ";\n"
         << "daemon off;\n"
         << "master_process on;\n"
         << "worker_processes 2;\n"
         // As root nginx would hand the site to "nobody", which cannot read
         // our private folders.
         << (geteuid() == 0 ? "user root;\n" : "") << "pid " << prefix_ << "/nginx.pid;\n"
         << "error_log " << prefix_ << "/logs/error.log notice;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "    include " << nginx.mimeTypes << ";\n"
         << "    default_type application/octet-stream;\n"
         << "    log_format qelmor '$remote_addr - - [$time_local] \"$request\" $status "
            "$body_bytes_sent \"$http_referer\" \"$http_user_agent\" $qelmor_result "
            "reason=$qelmor_reason';\n"
         << "    access_log " << prefix_ << "/logs/access.log qelmor;\n"
         << "    client_body_temp_path " << prefix_ << "/body;\n"
         << "    proxy_temp_path " << prefix_ << "/proxy;\n"
         << "    fastcgi_temp_path " << prefix_ << "/fastcgi;\n"
         << "    uwsgi_temp_path " << prefix_ << "/uwsgi;\n"
         << "    scgi_temp_path " << prefix_
         << "/scgi;\n"
         // Room for a request line of 10 000 bytes, which the filter is to
         // refuse rather than nginx.
         << "    large_client_header_buffers 4 16k;\n"
         << WithPort(httpDirectives_) << "\n";
    // The catch-all server is written only for sites with a server name, and it is written first
    // with default_server so that it takes every other Host.
    if (!layout.serverName.empty()) {
        // Strict virtual hosting: a name that is not the site's, an address
        // or no name at all reaches a server that closes the connection.
        conf << "    server {\n"
             << listen << " default_server;\n"
             << (http2_ ? listen2 + " default_server;\n" : "") << "        return 444;\n"
             << "    }\n";
    }
    // The site's own server: the root is served with the filter switched on, followed by the extra
    // server directives with their ports filled in.
    conf << "    server {\n"
         << listen << ";\n"
         << (http2_ ? listen2 + ";\n" : "")
         << (layout.serverName.empty() ? "" : "        server_name " + layout.serverName + ";\n")
         << "        root " << site.Root() << ";\n"
         << "        qelmor on;\n"
         << WithPort(serverDirectives_) << "    }\n"
         << "}\n";
    // The file is rewritten on every attempt, because the ports change from one attempt to the
    // next.
    std::ofstream(prefix_ + "/nginx.conf") << conf.str();
}

bool NginxHost::StartOnce(std::string& error) {
    // A pid file left by an earlier run could otherwise look like proof that this master is up.
    std::filesystem::remove(prefix_ + "/nginx.pid");
    if (!process_->Start({Nginx().program, "-p", prefix_ + "/", "-c", prefix_ + "/nginx.conf"},
                         NginxEnvironment())) {
        error = "cannot run " + Nginx().program;
        return false;
    }
    const std::string ourPid = std::to_string(process_->Pid());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A master that already exited will not come up, so the loop stops at once and the logs
        // are reported.
        if (!process_->Running()) break;
        // Our master wrote its pid, something answers on the port, and the
        // workers run. The master blocks its signals before it forks them; a
        // SIGHUP caught before that only sets a flag that it reads after the
        // next signal, so a reload sent earlier could wait for ever.
        std::string pid = ReadFile(prefix_ + "/nginx.pid");
        while (!pid.empty() && pid.back() == '\n')
            pid.pop_back();
        // The pid has to be this child's own, which rules out another nginx that writes the same
        // file.
        if (pid == ourPid && Accepts(port_) && !Workers().empty()) return true;
        std::this_thread::sleep_for(20ms);
    }
    error = "nginx did not start:\n" + Logs();
    return false;
}

// Stop passes false, since the process has just ended on purpose; only `running` makes a dead
// master a problem.
std::string NginxHost::CollectProblems(bool running) {
    std::string problems = SanitizerReport(process_->Errors());
    std::istringstream log(ReadFile(prefix_ + "/logs/error.log"));
    for (std::string line; std::getline(log, line);) {
        // Only alert, crit and emerg lines count; notices and errors about single requests are
        // left alone.
        if (line.find("[alert]") != std::string::npos || line.find("[crit]") != std::string::npos ||
            line.find("[emerg]") != std::string::npos) {
            problems += line + "\n";
        }
    }
    if (running && !process_->Running()) problems += "nginx is no longer running\n";
    return problems;
}

std::unique_ptr<Host> MakeServeHost() {
    return std::make_unique<ServeHost>();
}

// Built once from values fixed at build time. An empty module or program path means that piece is
// not there.
const NginxPaths& Nginx() {
    static const NginxPaths paths{QELMOR_NGINX_PROGRAM, QELMOR_NGINX_MODULE,
                                  QELMOR_NGINX_MIME_TYPES, QELMOR_SANITIZER_PRELOAD};
    return paths;
}

std::vector<std::string> NginxEnvironment() {
    // With no sanitizer runtime to preload, nginx gets no extra environment.
    if (Nginx().preload.empty()) return {};
    // A sanitized library needs its runtime first in the process; nginx
    // itself frees little at exit, on purpose.
    return {"LD_PRELOAD=" + Nginx().preload, "ASAN_OPTIONS=detect_leaks=0"};
}

// An empty result means nginx can be used. A missing module is checked before a missing or
// non-executable program.
std::string NginxUnavailable() {
    const NginxPaths& nginx = Nginx();
    if (nginx.module.empty()) return "the nginx module is not built: no nginx source tree";
    if (nginx.program.empty() || access(nginx.program.c_str(), X_OK) != 0) {
        return "nginx is not installed";
    }
    return {};
}

std::unique_ptr<Host> MakeNginxHost() {
    return std::make_unique<NginxHost>();
}

}  // namespace qelmor::e2e
