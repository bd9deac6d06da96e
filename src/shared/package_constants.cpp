/*
 * Keeps the packaged-run flag in one function-local atomic, so it is false before anyone asks for
 * it.
 */
#include "shared/package_constants.h"

#include <atomic>

namespace package_constants {

namespace {

std::atomic<bool>& frozen_flag()
{
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

bool frozen() noexcept
{
    return frozen_flag().load();
}

void set_frozen() noexcept
{
    frozen_flag().store(true);
}

}  // namespace package_constants
