#include "platform/linux/self_replace_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace quorvel::gtk {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

Outcome write_all(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return fail(os_error("cannot write the new program"));
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

UpdatedBy SelfReplaceInstaller::updated_by() const {
    return ::access(executable_.parent_path().c_str(), W_OK) == 0 ? UpdatedBy::itself : UpdatedBy::package_manager;
}

Outcome SelfReplaceInstaller::install(const Installer& installer) {
    if (installer.kind != PackageKind::linux_executable) return fail("the package is not a Linux executable");

    const std::filesystem::path folder = executable_.parent_path();
    // A copy in a folder we cannot write belongs to a package manager.
    if (::access(folder.c_str(), W_OK) != 0)
        return fail(os_error("the program's folder " + folder.string() + " is not writable"));
    struct stat current {};
    if (::stat(executable_.c_str(), &current) != 0) return fail(os_error("cannot read " + executable_.string()));

    std::string temporary = (folder / ("." + executable_.filename().string() + ".update-XXXXXX")).string();
    FileDescriptor file(::mkstemp(temporary.data()));
    if (file.get() < 0) return fail(os_error("cannot create a file beside the program"));
    const auto discard = [&](Outcome outcome) {
        ::unlink(temporary.c_str());
        return outcome;
    };
    if (auto written = write_all(file.get(), installer.bytes); !written) return discard(written);
    if (::fchmod(file.get(), current.st_mode & 07777) != 0) return discard(fail(os_error("cannot set permissions")));
    if (::fsync(file.get()) != 0) return discard(fail(os_error("cannot flush the new program")));
    if (::close(file.release()) != 0) return discard(fail(os_error("cannot close the new program")));
    if (::rename(temporary.c_str(), executable_.c_str()) != 0)
        return discard(fail(os_error("cannot replace " + executable_.string())));

    // The rename is durable only once the folder is on disk too.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
    return {};
}

}  // namespace quorvel::gtk
