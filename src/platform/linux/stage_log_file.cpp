#include "platform/linux/stage_log_file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvel::gtk {

std::shared_ptr<StageLogFile> StageLogFile::from_environment() {
    const char* path = std::getenv("QUORVEL_STAGE_LOG");
    if (path == nullptr || *path == '\0') return nullptr;
    UniqueFd file(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!file) return nullptr;
    return std::make_shared<StageLogFile>(std::move(file));
}

void StageLogFile::note(std::string_view stage) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // One write per line: O_APPEND keeps lines from several threads whole.
    char line[160];
    const int length = std::snprintf(line, sizeof line, "%.*s\t%lld.%06ld\n",
                                     static_cast<int>(std::min<std::size_t>(stage.size(), 100)), stage.data(),
                                     static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000,
                                     now.tv_nsec % 1'000'000);
    if (length > 0) (void)!::write(file_.get(), line, static_cast<std::size_t>(std::min<int>(length, sizeof line - 1)));
}

}  // namespace quorvel::gtk
