#include <gtest/gtest.h>

#include <memory>

#include "update/installer_kind_record.h"
#include "update/manifest_updater.h"

namespace quorvel {
namespace {

TEST(InstallerKindRecord, NamesTheKindOrFallsBack) {
    struct Case {
        std::optional<std::string_view> record;
        InstallerKind expected;
    };
    const Case cases[] = {
        {std::nullopt, InstallerKind::nsis},  // no file: the build's own kind
        {"msi", InstallerKind::msi},
        {"msi\r\n", InstallerKind::msi},
        {"  nsis\n", InstallerKind::nsis},
        {"", InstallerKind::unknown},
        {"MSI", InstallerKind::unknown},
        {"msix", InstallerKind::unknown},
        {"msi nsis", InstallerKind::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record ? std::string(*c.record) : "(no file)");
        EXPECT_EQ(installer_kind_from_record(c.record, InstallerKind::nsis), c.expected);
    }
}

class HttpAnswering final : public HttpClient {
public:
    explicit HttpAnswering(std::string body) : body_(std::move(body)) {}
    std::expected<HttpResponse, Error> get(const Url&, const HttpRequest&) override {
        return HttpResponse{200, body_};
    }

private:
    std::string body_;
};

class NsisInstaller final : public PackageInstaller {
public:
    int installs = 0;
    InstallerKind installer_kind() const override { return InstallerKind::nsis; }
    UpdatedBy updated_by() const override { return UpdatedBy::package_manager; }
    Outcome install(const Installer&) override {
        ++installs;
        return {};
    }
};

// A copy the MSI package installed takes the MSI entry, however its
// installer back-end is built.
TEST(InstallerOfKind, ChoosesTheManifestEntryOfTheRecordedKind) {
    const std::string manifest =
        R"({"version":"0.2.0","platforms":{)"
        R"("windows-x86_64-nsis":{"url":"https://dl.test.invalid/setup.exe","signature":"c2ln"},)"
        R"("windows-x86_64-msi":{"url":"https://dl.test.invalid/setup.msi","signature":"c2ln"},)"
        R"("windows-x86_64":{"url":"https://dl.test.invalid/generic.exe","signature":"c2ln"}}})";
    struct Case {
        InstallerKind kind;
        std::string_view url;
    };
    const Case cases[] = {
        {InstallerKind::msi, "https://dl.test.invalid/setup.msi"},
        {InstallerKind::nsis, "https://dl.test.invalid/setup.exe"},
        {InstallerKind::unknown, "https://dl.test.invalid/generic.exe"},
    };
    for (const auto& c : cases) {
        auto inner = std::make_shared<NsisInstaller>();
        auto installer = std::make_shared<InstallerOfKind>(c.kind, inner);
        UpdaterSettings settings;
        settings.endpoints.push_back(*Url::parse("https://updates.test.invalid/latest.json"));
        ManifestUpdater updater(settings, SemVer{0, 1, 1, {}, {}}, std::make_shared<HttpAnswering>(manifest),
                                installer);
        const auto found = updater.check();
        ASSERT_TRUE(found && *found) << c.url;
        EXPECT_EQ((*found)->url, c.url);
        // Everything else is the inner installer's.
        EXPECT_EQ(installer->updated_by(), UpdatedBy::package_manager);
        EXPECT_TRUE(installer->install(Installer{PackageKind::msi, {}}).has_value());
        EXPECT_EQ(inner->installs, 1);
    }
}

}  // namespace
}  // namespace quorvel
