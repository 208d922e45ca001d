#pragma once
// One loopback stand-in program of tests/support (model_hub.py,
// release_host.py, cloud_provider.py) as a child of the test: started with its
// "serve" arguments on a kernel-chosen port of 127.0.0.1, over HTTPS with the
// process's one throw-away CA (shared by all its stand-ins) unless plain HTTP
// is asked for, and stopped with the object.

#include <string>
#include <vector>

#include "server/utils/process/process_platform.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo::testing {

class StandInProcess {
public:
    // `script` is relative to tests/support; `args` follow "serve" (the port
    // file and TLS arguments are added). Throws when the program does not
    // report its port within 30 seconds.
    StandInProcess(const std::string& script, std::vector<std::string> args, bool plain_http,
                   std::string control_prefix);
    ~StandInProcess();
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    // "https://127.0.0.1:PORT" (or http://).
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    // The throw-away CA's certificate; empty for plain HTTP.
    const std::string& ca_file() const { return ca_file_; }
    // A scratch directory that lives as long as the child.
    const ScopedTempDir& dir() const { return dir_; }

    // A request to the control path <prefix>/<path>; the body of a 200 answer,
    // else throws.
    std::string control(const std::string& method, const std::string& path, const std::string& body = "") const;

private:
    ScopedTempDir dir_;
    std::string control_prefix_;
    utils::ProcessHandle process_;
    std::string url_;
    int port_ = 0;
    std::string ca_file_;
};

}  // namespace nimbo::testing
