#include "platform/windows/script_record.h"

namespace quorvel::win {

std::string_view script_record_path() { return {}; }

}  // namespace quorvel::win
