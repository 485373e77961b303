#include "platform/linux/gtk/web_view_settings.h"

#include <cstdlib>
#include <cstring>

#include "platform/linux/gtk/gobject_ptr.h"

namespace quorvel::gtk {
namespace {

void disable_feature(WebKitSettings* settings, const char* identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::strcmp(webkit_feature_get_identifier(feature), identifier) == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

}  // namespace

UnusedRendererOff::UnusedRendererOff() : ours_(std::getenv(variable) == nullptr) {
    if (ours_) g_setenv(variable, "1", TRUE);
}

UnusedRendererOff::~UnusedRendererOff() {
    if (ours_) g_unsetenv(variable);
}

WebKitWebView* create_reader_web_view(WebKitWebContext* context) {
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_media_playback_requires_user_gesture(settings.get(), FALSE);
    // Readings driven by page timers must go on while the window is hidden.
    disable_feature(settings.get(), "HiddenPageDOMTimerThrottling");
    // The page is one small document, cheap to paint on the CPU. Without
    // accelerated compositing the web process makes no GL context and keeps
    // no layer textures: with Mesa's software driver that is half of its
    // memory, and the program stays up all day.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GObjectPtr<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(),
                                        "website-policies", policies.get(), nullptr));
}

}  // namespace quorvel::gtk
