// A development build started as the packaged program (a Windows executable name): once the
// entry has recognised the run, the public configuration reads it as packaged too.
#include <gtest/gtest.h>

#include <QtGlobal>

#include "app/app.h"
#include "shared/package_constants.h"
#include "updates/public_setup.h"

namespace {

TEST(PackagedRun, RecognisedRunIsPackagedForThePublicConfiguration)
{
    // The development override of the service address, which a packaged run never honours.
    qputenv(public_setup::BASE_URL_VARIABLE.data(), "https://127.0.0.1:9");
    const bool packaging_build = public_setup::_compiled_binary();
    if (!packaging_build) EXPECT_FALSE(package_constants::frozen());

    app::prepare_packaged_run("C:/Program Files/ZELVAR/ZELVAR.EXE");
    EXPECT_TRUE(package_constants::frozen());
    EXPECT_TRUE(public_setup::_compiled_binary());
    EXPECT_EQ(public_setup::APP_DISPLAY_VERSION(), "2.5.3");
    EXPECT_EQ(public_setup::API_BASE_URL(), public_setup::builtin_base_url());
    qunsetenv(public_setup::BASE_URL_VARIABLE.data());
}

}  // namespace
