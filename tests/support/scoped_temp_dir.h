/*
 * Ties a directory on disk and a process-wide environment variable to object lifetimes: each
 * constructor makes the change, its destructor undoes it, and copying is deleted so that one
 * object alone does the undoing.
 */
#pragma once
// Test helpers: a private temporary directory removed afterwards, and an
// environment variable set (or unset) for one scope.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace nimbo::testing {

class ScopedTempDir {
public:
    ScopedTempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nimbo-test-XXXXXX").string();
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and path_ can be
        // taken only afterwards.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScopedTempDir() {
        std::error_code ec;
        // A test may have removed its own access to the directory, which would stop remove_all
        // from listing it; ec keeps both calls from throwing out of the destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        // Copied before the change, since setenv may invalidate getenv's pointer; old_ stays empty
        // only for an unset variable, so one set to "" comes back as "".
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace nimbo::testing
