#include "update/update_check.h"

#include "app/page_bridge.h"
#include "app/reader_window.h"
#include "update/updater.h"

namespace quorvel {
namespace {

void report_check_failed(const AppHandle& app, bool user_initiated) {
    if (!user_initiated) return;
    call_page(app, check_failed_call);
    show_reader_window(app);
}

void report_install_failed(const AppHandle& app, bool user_initiated) {
    if (user_initiated) call_page(app, install_failed_call);
}

// What "Check for updates" says in a copy that does not update itself.
std::string_view who_updates_call(UpdatedBy updated_by) {
    return updated_by == UpdatedBy::package_manager ? package_manager_updates_call : administrator_updates_call;
}

}  // namespace

// Every failure is reduced to a fixed notice (or silence); its description
// is not shown, logged or kept.
void check_for_updates(const AppHandle& app, bool user_initiated) {
    const auto updater = app->updater();
    if (!updater) return report_check_failed(app, user_initiated);
    // Announcing an update this copy cannot install would only end in the
    // install-failed notice at every start, or in an installer that asks
    // for an administrator's password.
    if (const UpdatedBy updated_by = (*updater)->updated_by(); updated_by != UpdatedBy::itself) {
        if (user_initiated) {
            call_page(app, who_updates_call(updated_by));
            show_reader_window(app);
        }
        return;
    }

    const auto checked = (*updater)->check();
    if (!checked) return report_check_failed(app, user_initiated);
    if (!*checked) {
        if (user_initiated) {
            call_page(app, up_to_date_call);
            show_reader_window(app);
        }
        return;
    }
    const AvailableUpdate& update = **checked;
    call_page(app, updating_notice_call(update.version_text));

    auto package = (*updater)->download_and_verify(update);
    if (!package) return report_install_failed(app, user_initiated);
    if (!(*updater)->install(update, *std::move(package))) return report_install_failed(app, user_initiated);
    app->request_restart();
}

}  // namespace quorvel
