// Prints one line for each user of the external decoder, as seen from where this program
// runs:
//   analysis: <the decoder the analysis would run, or "none">
//   scan: <the error of a fallback read of argv[1]>
//   self-check: <the pass line, or why it failed>
#include <exception>
#include <iostream>
#include <string>

#include "analysis/audio_loading.h"
#include "app/app.h"
#include "scan/quality.h"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const auto decoder = analyzer::_ffmpeg_path();
    std::cout << "analysis: " << (decoder ? *decoder : "none") << "\n";
    try {
        quality::_read_fallback_windows(argv[1]);
        std::cout << "scan: read\n";
    } catch (const std::exception& error) {
        std::cout << "scan: " << error.what() << "\n";
    }
    try {
        // A stand-in analysis: only the self-check's own checks are under test.
        const std::string line =
            app::run_smoke_test([](const std::string&) { return app::SmokeReading{120.0, "8A", 5}; });
        std::cout << "self-check: " << line << "\n";
    } catch (const std::exception& error) {
        std::cout << "self-check: " << error.what() << "\n";
    }
    return 0;
}
