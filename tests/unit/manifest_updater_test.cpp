#include <gtest/gtest.h>

#include <memory>

#include "update/manifest_updater.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

struct Request {
    std::string url;
    std::string accept;
    std::size_t max_body;
    std::optional<TimeLimit> time_limit;
    bool https_only;
};

class FakeHttp final : public HttpClient {
public:
    std::vector<Request> requests;
    std::expected<HttpResponse, Error> answer = HttpResponse{204, ""};

    std::expected<HttpResponse, Error> get(const Url& url, const HttpRequest& request) override {
        requests.push_back(
            {url.text, std::string(request.accept), request.max_body, request.time_limit, request.https_only});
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

    ManifestUpdater updater(std::string_view endpoint = "https://updates.test.invalid/latest.json",
                            UpdaterSettings settings = {}) {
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

// The manifest must come over HTTPS all the way, within a minute; the
// package may come over plain http, in a time that grows with its size.
TEST(ManifestUpdater, EachRequestCarriesItsTimeLimitAndRedirectRule) {
    const AvailableUpdate update{.version = {0, 2, 0, {}, {}}, .version_text = "0.2.0",
                                 .url = "https://dl.test.invalid/p", .signature = "c2ln"};
    struct Case {
        std::string_view name;
        bool custom;
        std::chrono::milliseconds manifest_floor, package_floor;
    };
    const Case cases[] = {
        {"built-in limits", false, 60s, 120s},
        {"limits given", true, 1500ms, 2s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        UpdaterSettings settings;
        if (c.custom) {
            settings.manifest_time_limit = c.manifest_floor;
            settings.package_time_floor = c.package_floor;
        }
        auto updater = rig.updater("https://updates.test.invalid/latest.json", settings);
        (void)updater.check();
        (void)updater.download_and_verify(update);
        ASSERT_EQ(rig.http->requests.size(), 2u);
        const Request& manifest = rig.http->requests[0];
        const Request& package = rig.http->requests[1];
        EXPECT_TRUE(manifest.https_only);
        EXPECT_FALSE(package.https_only);
        ASSERT_TRUE(manifest.time_limit.has_value());
        ASSERT_TRUE(package.time_limit.has_value());
        EXPECT_EQ(manifest.time_limit->floor, c.manifest_floor);
        EXPECT_EQ(manifest.time_limit->bytes_per_second, 0u);
        EXPECT_EQ(package.time_limit->floor, c.package_floor);
        EXPECT_EQ(package.time_limit->bytes_per_second, 64u * 1024);
    }
}

TEST(TimeLimit, GrowsWithTheBodyPastItsFloor) {
    struct Case {
        TimeLimit limit;
        std::uint64_t size;
        std::chrono::milliseconds allowed;
    };
    const Case cases[] = {
        {{60s, 0}, 0, 60s},
        {{60s, 0}, std::uint64_t{1} << 40, 60s},  // a fixed limit ignores the size
        {{120s, 64 * 1024}, 0, 120s},
        {{120s, 64 * 1024}, 120 * 64 * 1024, 120s},
        {{120s, 64 * 1024}, 120 * 64 * 1024 + 1, 120001ms},  // rounded up
        {{120s, 64 * 1024}, std::uint64_t{30} << 20, 480s},
        {{120s, 64 * 1024}, std::uint64_t{512} << 20, 8192s},
        {{1s, 1}, UINT64_MAX, std::chrono::milliseconds((std::int64_t{1} << 50) * 1000)},  // no overflow
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.limit.for_size(c.size), c.allowed) << c.size << " bytes at " << c.limit.bytes_per_second;
    }
    EXPECT_EQ(describe_duration(60s), "60 s");
    EXPECT_EQ(describe_duration(1500ms), "1.5 s");
    EXPECT_EQ(describe_duration(250ms), "0.25 s");
    EXPECT_EQ(describe_duration(8192001ms), "8192.001 s");
}

TEST(ManifestUpdaterInstall, HandsOnlyARecognisedPackageToTheInstaller) {
    Rig rig;
    auto updater = rig.updater();
    const AvailableUpdate update{.version = {0, 2, 0, {}, {}}, .version_text = "0.2.0"};
    EXPECT_FALSE(updater.install(update, "#!/bin/sh\necho not a package\n").has_value());
    EXPECT_TRUE(rig.installer->installed.empty());

    // A Linux copy refuses a ZIP package before looking inside: this one
    // is no archive past its signature.
    const auto zip = updater.install(update, std::string("PK\x03\x04 broken archive", 20));
    ASSERT_FALSE(zip.has_value());
    EXPECT_NE(zip.error().message.find("cannot install"), std::string::npos) << zip.error().message;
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
