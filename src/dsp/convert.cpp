#include "dsp/convert.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.h"

namespace dsp {

namespace {

void validate(double amin, const std::optional<double>& top_db)
{
    if (!(amin > 0.0)) throw errors::ValueError("amin must be strictly positive");
    if (top_db && !(*top_db >= 0.0)) throw errors::ValueError("top_db must be non-negative");
}

// In place over `values` (float32 powers in, dB out).
void to_db(std::span<float> values, double ref, double amin, const std::optional<double>& top_db)
{
    // The floor meets float32 data as a float32 constant, as in the reference.
    const float amin_f = static_cast<float>(amin);
    const double ref_db = 10.0 * std::log10(std::max(amin, std::abs(ref)));
    float peak = -std::numeric_limits<float>::infinity();
    // float32 logarithm and scaling, as the reference evaluates them on float32 arrays.
    for (float& v : values) {
        const float db = 10.0f * std::log10(std::max(amin_f, v));
        v = ref_db == 0.0 ? db : static_cast<float>(db - ref_db);
        peak = std::max(peak, v);
    }
    if (top_db && !values.empty()) {
        const auto floor_db = static_cast<float>(static_cast<double>(peak) - *top_db);
        for (float& v : values) v = std::max(v, floor_db);
    }
}

}  // namespace

std::vector<float> power_to_db(std::span<const float> power, const PowerDbParams& params)
{
    validate(params.amin, params.top_db);
    std::vector<float> out(power.begin(), power.end());
    to_db(out, params.ref, params.amin, params.top_db);
    return out;
}

Matrix power_to_db(Matrix power, const PowerDbParams& params)
{
    validate(params.amin, params.top_db);
    to_db(power.data, params.ref, params.amin, params.top_db);
    return power;
}

std::vector<float> amplitude_to_db(std::span<const float> amplitude, const AmplitudeDbParams& params)
{
    validate(params.amin, params.top_db);
    std::vector<float> out(amplitude.size());
    for (std::size_t i = 0; i < amplitude.size(); ++i) out[i] = amplitude[i] * amplitude[i];
    to_db(out, params.ref * params.ref, params.amin * params.amin, params.top_db);
    return out;
}

Matrix amplitude_to_db(const Matrix& amplitude, const AmplitudeDbParams& params)
{
    Matrix out(amplitude.rows, amplitude.cols);
    out.data = amplitude_to_db(std::span<const float>(amplitude.data), params);
    return out;
}

}  // namespace dsp
