#include "platform/linux/gtk/heap_release_when_hidden.h"

#include <malloc.h>

namespace quorvel::gtk {

void HeapReleaseWhenHidden::window_hidden() {
    timer_.start(wait_, [] { malloc_trim(0); });
}

}  // namespace quorvel::gtk
