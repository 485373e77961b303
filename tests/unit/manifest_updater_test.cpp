#include <gtest/gtest.h>

#include <memory>

#include "update/manifest_updater.h"

namespace quorvel {
namespace {

struct Request {
    std::string url;
    std::string accept;
    std::size_t max_body;
};

class FakeHttp final : public HttpClient {
public:
    std::vector<Request> requests;
    std::expected<HttpResponse, Error> answer = HttpResponse{204, ""};

    std::expected<HttpResponse, Error> get(const Url& url, std::string_view accept, std::size_t max_body) override {
        requests.push_back({url.text, std::string(accept), max_body});
        return answer;
    }
};

class FakeInstaller final : public PackageInstaller {
public:
    std::vector<std::string> installed;
    UpdatedBy owner = UpdatedBy::itself;
    InstallerKind installer_kind() const override { return InstallerKind::linux_executable; }
    UpdatedBy updated_by() const override { return owner; }
    Outcome install(const Installer& installer) override {
        installed.emplace_back(installer.bytes.begin(), installer.bytes.end());
        return {};
    }
};

struct Rig {
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();

    ManifestUpdater updater(std::string_view endpoint = "https://updates.test.invalid/latest.json") {
        UpdaterSettings settings;
        settings.endpoints.push_back(*Url::parse(endpoint));
        settings.public_key = "not used by these cases";
        return ManifestUpdater(settings, SemVer{0, 1, 1, {}, {}}, http, installer);
    }
};

constexpr std::string_view offers_0_2_0 =
    R"({"version":"v0.2.0","platforms":{"linux-x86_64":{"url":"http://dl.test.invalid/p","signature":"c2ln"}}})";

TEST(ManifestUpdaterCheck, OutcomeFollowsTheEndpointsAnswer) {
    struct Case {
        std::string_view name;
        std::expected<HttpResponse, Error> answer;
        enum { failure, none, update } expected;
    };
    const Case cases[] = {
        {"network error", std::unexpected(Error{"refused"}), Case::failure},
        {"204", HttpResponse{204, ""}, Case::none},
        {"404", HttpResponse{404, "not here"}, Case::failure},
        {"500", HttpResponse{500, ""}, Case::failure},
        {"not JSON", HttpResponse{200, "<html>"}, Case::failure},
        {"same version", HttpResponse{200, R"({"version":"0.1.1","url":"https://x.test/p","signature":"s"})"},
         Case::none},
        {"newer", HttpResponse{200, std::string(offers_0_2_0)}, Case::update},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.http->answer = c.answer;
        auto updater = rig.updater();
        const auto result = updater.check();
        switch (c.expected) {
            case Case::failure: EXPECT_FALSE(result.has_value()) << c.name; break;
            case Case::none: EXPECT_TRUE(result && !*result) << c.name; break;
            case Case::update:
                ASSERT_TRUE(result && *result) << c.name;
                EXPECT_EQ((*result)->version_text, "0.2.0");
                EXPECT_EQ((*result)->platform_key, "linux-x86_64");
                EXPECT_EQ((*result)->url, "http://dl.test.invalid/p");
                break;
        }
        ASSERT_EQ(rig.http->requests.size(), 1u) << c.name;
        EXPECT_EQ(rig.http->requests[0].url, "https://updates.test.invalid/latest.json");
        EXPECT_EQ(rig.http->requests[0].accept, "application/json");
    }
}

TEST(ManifestUpdaterCheck, RefusesAnEndpointThatIsNotHttps) {
    Rig rig;
    auto updater = rig.updater("http://updates.test.invalid/latest.json");
    EXPECT_FALSE(updater.check().has_value());
    EXPECT_TRUE(rig.http->requests.empty());
}

TEST(ManifestUpdaterDownload, FailsOnAnyBadAnswerAndBoundsTheBody) {
    const AvailableUpdate update{.version = {0, 2, 0, {}, {}}, .version_text = "0.2.0",
                                 .url = "http://dl.test.invalid/p", .signature = "c2ln"};
    for (const auto& answer : {std::expected<HttpResponse, Error>(std::unexpected(Error{"too large"})),
                               std::expected<HttpResponse, Error>(HttpResponse{404, ""}),
                               std::expected<HttpResponse, Error>(HttpResponse{200, "unsigned bytes"})}) {
        Rig rig;
        rig.http->answer = answer;
        auto updater = rig.updater();
        EXPECT_FALSE(updater.download_and_verify(update).has_value());
        ASSERT_EQ(rig.http->requests.size(), 1u);
        EXPECT_EQ(rig.http->requests[0].accept, "application/octet-stream");
        EXPECT_EQ(rig.http->requests[0].max_body, max_package_size);
    }
}

TEST(ManifestUpdaterInstall, HandsOnlyARecognisedPackageToTheInstaller) {
    Rig rig;
    auto updater = rig.updater();
    const AvailableUpdate update{.version = {0, 2, 0, {}, {}}, .version_text = "0.2.0"};
    EXPECT_FALSE(updater.install(update, "#!/bin/sh\necho not a package\n").has_value());
    EXPECT_TRUE(rig.installer->installed.empty());

    const std::string elf = std::string("\x7f" "ELF", 4) + "rest of the program";
    ASSERT_TRUE(updater.install(update, elf).has_value());
    EXPECT_EQ(rig.installer->installed, std::vector<std::string>{elf});
}

TEST(ManifestUpdaterInstall, UpdatesItselfOnlyWhereItsInstallerSaysSo) {
    for (const UpdatedBy owner : {UpdatedBy::itself, UpdatedBy::package_manager, UpdatedBy::administrator}) {
        Rig rig;
        rig.installer->owner = owner;
        EXPECT_EQ(rig.updater().updated_by(), owner);
    }
}

}  // namespace
}  // namespace quorvel
