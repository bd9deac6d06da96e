#pragma once
// Shared pieces of the start-up tests: the widget application (made before the loopback
// service, which would otherwise make a core one), the data and settings folders in a
// temporary folder, signed policies for the loopback update service, and a scripted
// stand-in that answers the modal windows in order.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "startup/launch_gate.h"
#include "support/qt_app.h"
#include "updates/loopback_service.h"

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace startup_fixtures {

using Json = nlohmann::ordered_json;

inline const std::string& host()
{
    return public_setup::OFFICIAL_WEB_HOST();
}

// A version policy as the service publishes it (the digest is a placeholder unless given).
inline Json policy(const std::string& latest = "2.5.3", const std::string& minimum = "2.0", bool mandatory = false,
                   const std::string& expires = "2100-01-01T00:00:00Z",
                   const std::string& sha256 = std::string(64, 'a'), std::uint64_t size = 10)
{
    return {{"latest_version", latest},
            {"minimum_supported_version", minimum},
            {"mandatory", mandatory},
            {"download_url", "https://" + host() + "/dl/Zelvar-" + latest + ".zip"},
            {"sha256", sha256},
            {"size", size},
            {"release_notes", {"Sửa lỗi đọc tag", "Nhanh hơn khi phân tích"}},
            {"policy_expires_at", expires}};
}

inline loopback::Service& service()
{
    test_support::qt_app();
    return loopback::shared();
}

inline void serve_policy(const Json& payload)
{
    service().routes({{"/api/app/version", {{"envelope", payload}}}});
}

// Each test gets its own data and settings folders, as the program's users each have theirs.
class IsolatedTest : public ::testing::Test {
   protected:
    void SetUp() override
    {
        test_support::qt_app();
        ASSERT_TRUE(home.isValid());
        setenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8().constData(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8().constData(), 1);
        service().use("good");
    }

    std::filesystem::path data_root() const
    {
        return std::filesystem::path(home.path().toStdString()) / "data" / "Velmora" / "Pellarin";
    }

    // The guard's settings for the loopback service, with the clock of this test.
    launch_gate::GuardSettings settings(launch_gate::ModalRunner runner)
    {
        launch_gate::GuardSettings s;
        s.public_key_b64 = service().public_key();
        s.base_url = "https://" + host();
        s.timeout_seconds = 3;
        s.device_fingerprint = "test-machine";
        s.clock = [this] { return now; };
        s.run_modal = std::move(runner);
        return s;
    }

    QTemporaryDir home;
    double now = 10000.0;
};

// Which kind of window a modal run was given.
inline std::string kind_of(QDialog& dialog)
{
    if (qobject_cast<launch_gate::UpdateDialog*>(&dialog)) return "update";
    if (qobject_cast<launch_gate::BlockingRetryDialog*>(&dialog)) return "retry";
    if (qobject_cast<QMessageBox*>(&dialog)) return "box";
    if (qobject_cast<launch_gate::SecurityDialog*>(&dialog)) return "status";
    return "other";
}

// Answers modal windows in order: each answer may look at the window or act on it, then
// gives the window's result. A window beyond the script fails the test and is rejected.
struct Script {
    using Answer = std::function<int(QDialog&)>;
    std::vector<Answer> answers;
    std::vector<std::string> seen;

    launch_gate::ModalRunner runner()
    {
        return [this](QDialog& dialog) {
            seen.push_back(kind_of(dialog));
            if (seen.size() > answers.size()) {
                ADD_FAILURE() << "unexpected window: " << seen.back();
                return 0;
            }
            return answers[seen.size() - 1](dialog);
        };
    }
};

inline Script::Answer answer(int result)
{
    return [result](QDialog&) { return result; };
}

}  // namespace startup_fixtures
