#pragma once
// Power and amplitude to decibels.
//
// power_to_db(S)     = 10 · log10(max(S, amin)) − 10 · log10(max(ref, amin))
// amplitude_to_db(A) = power_to_db(A², ref², amin²)
// With top_db, every value more than top_db below the maximum of the whole input is raised to
// (maximum − top_db). Values are float32 as in the reference pipeline (the square and the
// logarithm rounded to float32).

#include <optional>
#include <span>
#include <vector>

#include "dsp/matrix.h"

namespace dsp {

struct PowerDbParams {
    double ref = 1.0;                    // reference power (0 dB), > 0 in use; its absolute value is taken
    double amin = 1e-10;                 // floor applied before the logarithm, > 0
    std::optional<double> top_db = 80.0; // dynamic range kept below the maximum, >= 0; no value: no limit
};

struct AmplitudeDbParams {
    double ref = 1.0;                    // reference amplitude (0 dB); its absolute value is taken
    double amin = 1e-5;                  // amplitude floor, > 0: nothing lies below 20·log10(amin) dB
    std::optional<double> top_db = 80.0; // as for power
};

// Throws errors::ValueError when amin <= 0 or top_db < 0.
std::vector<float> power_to_db(std::span<const float> power, const PowerDbParams& params = {});
// Takes the matrix by value: pass an rvalue (std::move) to convert in place without a copy.
Matrix power_to_db(Matrix power, const PowerDbParams& params = {});

std::vector<float> amplitude_to_db(std::span<const float> amplitude, const AmplitudeDbParams& params = {});
Matrix amplitude_to_db(const Matrix& amplitude, const AmplitudeDbParams& params = {});

}  // namespace dsp
