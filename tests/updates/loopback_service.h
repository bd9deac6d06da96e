#pragma once
// Starts tests/updates/loopback_service.py on 127.0.0.1 and routes the update layer's
// connections to it through the test-only settings (CA bundle and connect-to address).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <QProcess>
#include <QTemporaryDir>

#include "update_fixtures.h"

namespace loopback {

using Json = nlohmann::ordered_json;

class Service {
public:
    Service()
    {
        update_fixtures::core_app();
        process.setProgram(ZELVAR_TEST_PYTHON);
        process.setArguments({ZELVAR_TEST_SERVICE, dir.path()});
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        process.waitForStarted(10000);
        const auto ready = folder() / "ready.json";
        // A bound against a hang only, generous for a loaded machine; a service that ended
        // at start is not waited for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(ready) && process.state() != QProcess::NotRunning &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(ready);
        info = Json::parse(in);
        use("good");
    }
    ~Service()
    {
        process.closeWriteChannel();
        process.kill();
        process.waitForFinished(5000);
        qunsetenv("ZELVAR_TEST_CA_BUNDLE");
        qunsetenv("ZELVAR_TEST_CONNECT_TO");
    }

    std::filesystem::path folder() const { return dir.path().toStdString(); }
    std::string public_key() const { return info["public_key"]; }
    int port(const char* listener) const { return info[listener].get<int>(); }

    // Sends every connection to one of the listeners: "good", "wronghost", "untrusted";
    // "closed" is a port nobody listens on.
    void use(const char* listener)
    {
        qputenv("ZELVAR_TEST_CA_BUNDLE", QByteArray::fromStdString(info["ca"].get<std::string>()));
        const int p = std::string(listener) == "closed" ? 1 : port(listener);
        qputenv("ZELVAR_TEST_CONNECT_TO", QByteArray("127.0.0.1:") + QByteArray::number(p));
    }

    void routes(const Json& table)
    {
        std::filesystem::remove(folder() / "requests.jsonl");
        std::ofstream out(folder() / "routes.tmp");
        out << table.dump();
        out.close();
        std::filesystem::rename(folder() / "routes.tmp", folder() / "routes.json");
    }

    std::vector<Json> requests() const
    {
        std::vector<Json> out;
        std::ifstream in(folder() / "requests.jsonl");
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }

private:
    QTemporaryDir dir;
    QProcess process;
    Json info;
};

// One service per test process: making certificates takes a moment. It ends with the process,
// which stops the service and removes its folder (keys and certificates included).
inline Service& shared()
{
    static Service service;
    return service;
}

}  // namespace loopback
