#pragma once
// Generated drum audio at known tempos for the tempo tests and the tempo benchmark: single
// hits (click, kick, snare, hat, tick), click tracks, and a table of dance-music loops
// (four-on-the-floor with several hat patterns, breaks, half-time, 3/4, swing, a tempo change).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tempo_test_audio {

inline constexpr int RATE = 22050;

// Adds a decaying burst at `at` seconds: noise for hats and snares, a falling sine for kicks.
// The later kinds stand for a fuller kit: an open hat ringing for a quarter of a second, a
// rim shot, a long 808 kick, a clap of three quick noise bursts and a bright closed hat.
// A stab is a short minor chord of bright square waves, a piano's or a synth's chord hit; a bass
// is a low sine note held for a fifth of a second.
enum class Hit { Click, Kick, Snare, Hat, Tick, OpenHat, Rim, Kick808, Clap, ClosedHat, Stab, Bass };

// Samples a hit of each kind sounds for: a tenth of a second, longer for the ringing ones.
inline std::size_t hit_length(Hit hit)
{
    switch (hit) {
        case Hit::OpenHat:
            return RATE * 3 / 10;
        case Hit::Kick808:
            return RATE * 6 / 10;
        case Hit::Stab:
            return RATE * 3 / 10;
        case Hit::Bass:
            return RATE * 2 / 10;
        default:
            return RATE / 10;
    }
}

inline void add_hit(std::vector<float>& y, double at, Hit hit, std::mt19937& rng, double gain = 1.0)
{
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const auto start = static_cast<std::size_t>(at * RATE);
    const std::size_t length = hit_length(hit);
    // The closed hat is differentiated noise: bright, but rising in most bands.
    float previous_noise = 0.0f;
    for (std::size_t i = 0; i < length && start + i < y.size(); ++i) {
        const double t = static_cast<double>(i) / RATE;
        double v = 0.0;
        switch (hit) {
            case Hit::Click:
                v = std::exp(-t * 200.0) * std::sin(2 * M_PI * 1500.0 * t);
                break;
            case Hit::Kick:
                v = std::exp(-t * 25.0) * std::sin(2 * M_PI * (50.0 + 100.0 * std::exp(-t * 40.0)) * t);
                break;
            case Hit::Snare:
                v = 0.5 * std::exp(-t * 35.0) * noise(rng);
                break;
            // Hats sit above 7 kHz, in the top fifth of the Mel bands.
            case Hit::Hat:
                v = 0.3 * std::exp(-t * 150.0) * (std::sin(2 * M_PI * 7500.0 * t) + std::sin(2 * M_PI * 9100.0 * t));
                break;
            case Hit::Tick:
                v = 0.15 * std::exp(-t * 300.0) * noise(rng);
                break;
            case Hit::OpenHat: {
                const float n = noise(rng);
                v = 0.25 * std::exp(-t * 16.0) * (n - previous_noise);
                previous_noise = n;
                break;
            }
            case Hit::Rim:
                v = 0.5 * std::exp(-t * 90.0) * (std::sin(2 * M_PI * 1700.0 * t) + 0.4 * noise(rng));
                break;
            case Hit::Kick808:
                v = 1.2 * std::exp(-t * 5.0) * std::sin(2 * M_PI * (45.0 + 120.0 * std::exp(-t * 30.0)) * t);
                break;
            case Hit::Clap: {
                // Three bursts 10 ms apart, the last one ringing.
                const double burst = std::fmod(t, 0.01);
                const double decay = t < 0.02 ? std::exp(-burst * 400.0) : std::exp(-(t - 0.02) * 30.0);
                v = 0.6 * decay * noise(rng);
                break;
            }
            case Hit::ClosedHat: {
                const float n = noise(rng);
                v = 0.25 * std::exp(-t * 120.0) * (n - previous_noise);
                previous_noise = n;
                break;
            }
            case Hit::Stab:
                for (const double f : {220.0, 261.63, 329.63}) {
                    v += 0.15 * std::exp(-t * 12.0) * (std::sin(2 * M_PI * f * t) > 0.0 ? 1.0 : -1.0);
                }
                break;
            case Hit::Bass:
                v = 0.6 * std::min(1.0, t * 200.0) * std::exp(-t * 8.0) * std::sin(2 * M_PI * 55.0 * t);
                break;
        }
        y[start + i] += static_cast<float>(0.7 * gain * v);
    }
}

inline std::vector<float> click_track(double bpm, double seconds)
{
    std::vector<float> y(static_cast<std::size_t>(seconds * RATE), 0.0f);
    std::mt19937 rng(1);
    for (double t = 0.05; t < seconds; t += 60.0 / bpm) add_hit(y, t, Hit::Click, rng);
    return y;
}

// Drum-and-bass: kick on 1 and the "and" of 3, snare on 2 and 4, hats on every eighth.
inline std::vector<float> drum_and_bass(double bpm, double seconds)
{
    std::vector<float> y(static_cast<std::size_t>(seconds * RATE), 0.0f);
    std::mt19937 rng(2);
    const double beat = 60.0 / bpm;
    for (double bar = 0.05; bar < seconds; bar += 4 * beat) {
        add_hit(y, bar, Hit::Kick, rng);
        add_hit(y, bar + 2.5 * beat, Hit::Kick, rng);
        add_hit(y, bar + beat, Hit::Snare, rng);
        add_hit(y, bar + 3 * beat, Hit::Snare, rng);
        for (int e = 0; e < 8; ++e) add_hit(y, bar + e * beat / 2, Hit::Hat, rng);
        for (int b = 0; b < 4; ++b) add_hit(y, bar + b * beat, Hit::Tick, rng);
    }
    return y;
}

// Half-time: kick on 1, snare on 3, hats on every beat.
inline std::vector<float> half_time(double bpm, double seconds)
{
    std::vector<float> y(static_cast<std::size_t>(seconds * RATE), 0.0f);
    std::mt19937 rng(3);
    const double beat = 60.0 / bpm;
    for (double bar = 0.05; bar < seconds; bar += 4 * beat) {
        add_hit(y, bar, Hit::Kick, rng);
        add_hit(y, bar + 2 * beat, Hit::Snare, rng);
        for (int b = 0; b < 4; ++b) add_hit(y, bar + b * beat, Hit::Hat, rng);
    }
    return y;
}

// One bar of a pattern: hits at positions in beats from the bar start, with a gain.
struct Step {
    double beat;
    Hit hit;
    double gain = 1.0;
};

// Repeats `bar` (of `beats_per_bar` beats) at `bpm` from 0.05 s to `seconds`. When
// `change_at` is positive the tempo switches to `bpm_after` at the first bar line after it.
inline std::vector<float> pattern(const std::vector<Step>& bar, int beats_per_bar, double bpm, double seconds,
                                  unsigned seed, double change_at = 0.0, double bpm_after = 0.0)
{
    std::vector<float> y(static_cast<std::size_t>(seconds * RATE), 0.0f);
    std::mt19937 rng(seed);
    double beat = 60.0 / bpm;
    for (double start = 0.05; start < seconds; start += beats_per_bar * beat) {
        if (change_at > 0.0 && start >= change_at) beat = 60.0 / bpm_after;
        for (const Step& s : bar) add_hit(y, start + s.beat * beat, s.hit, rng, s.gain);
    }
    return y;
}

// Adds a sustained bed under a loop: a bass note on every beat (held for the beat) and a
// quiet noise floor, so that no band ever rests at the spectrogram's floor.
inline void add_bed(std::vector<float>& y, double bpm, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const double beat = 60.0 / bpm;
    for (std::size_t n = 0; n < y.size(); ++n) {
        const double t = static_cast<double>(n) / RATE;
        const double in_beat = std::fmod(t, beat) / beat;
        const double bass = 0.15 * std::sin(2 * M_PI * 55.0 * t) * (in_beat < 0.5 ? 1.0 : 0.6);
        y[n] += static_cast<float>(bass + 0.01 * noise(rng));
    }
}

// 30 s of a four-beat `bar` at `bpm` over the bed.
inline std::vector<float> with_bed(const std::vector<Step>& bar, double bpm)
{
    auto y = pattern(bar, 4, bpm, 30.0, 19);
    add_bed(y, bpm, 19);
    return y;
}

// Four-on-the-floor bar: kick on every beat, clap (snare) on 2 and 4, plus `hats`.
inline std::vector<Step> four_on_the_floor(std::vector<Step> hats)
{
    std::vector<Step> bar = {{0, Hit::Kick}, {1, Hit::Kick}, {2, Hit::Kick}, {3, Hit::Kick},
                             {1, Hit::Snare}, {3, Hit::Snare}};
    bar.insert(bar.end(), hats.begin(), hats.end());
    return bar;
}

// Hats on the off-beats (open, loud) and on every sixteenth (closed, quieter).
inline std::vector<Step> offbeat_and_sixteenth_hats()
{
    std::vector<Step> hats;
    for (int b = 0; b < 4; ++b) hats.push_back({b + 0.5, Hit::Hat, 1.4});
    for (int s = 0; s < 16; ++s) hats.push_back({s * 0.25, Hit::Hat, 0.6});
    return hats;
}

inline std::vector<Step> offbeat_hats()
{
    std::vector<Step> hats;
    for (int b = 0; b < 4; ++b) hats.push_back({b + 0.5, Hit::Hat});
    return hats;
}

// Sixteenth hats swung: the second sixteenth of each eighth comes at two thirds of it.
inline std::vector<Step> swung_sixteenth_hats()
{
    std::vector<Step> hats;
    for (int e = 0; e < 8; ++e) {
        hats.push_back({e * 0.5, Hit::Hat, 0.8});
        hats.push_back({e * 0.5 + 0.5 * 2.0 / 3.0, Hit::Hat, 0.6});
    }
    return hats;
}

// Two-step break: kick on 1 and the "and" of 3, snare on 2 and 4, hats on every eighth,
// ghost snares between.
inline std::vector<Step> two_step_break()
{
    std::vector<Step> bar = {{0, Hit::Kick}, {2.5, Hit::Kick}, {1, Hit::Snare}, {3, Hit::Snare},
                             {1.75, Hit::Snare, 0.3}, {3.25, Hit::Snare, 0.3}};
    for (int e = 0; e < 8; ++e) bar.push_back({e * 0.5, Hit::Hat, 0.7});
    return bar;
}

// Busier break: kicks on 1, the "and" of 1 and the "and" of 3, snare on 2 and 4 with ghost
// notes, hats on every eighth.
inline std::vector<Step> busy_break()
{
    std::vector<Step> bar = {{0, Hit::Kick},   {0.5, Hit::Kick},         {2.5, Hit::Kick},
                             {1, Hit::Snare},  {3, Hit::Snare},          {1.75, Hit::Snare, 0.35},
                             {2.25, Hit::Snare, 0.35}, {3.75, Hit::Snare, 0.35}};
    for (int e = 0; e < 8; ++e) bar.push_back({e * 0.5, Hit::Hat, 0.6});
    return bar;
}

// Half-time bar (dubstep): kick on 1, snare on 3, hats on every eighth.
inline std::vector<Step> half_time_bar()
{
    std::vector<Step> bar = {{0, Hit::Kick}, {2, Hit::Snare}};
    for (int e = 0; e < 8; ++e) bar.push_back({e * 0.5, Hit::Hat, 0.6});
    return bar;
}

// Waltz bar: kick on 1, snares on 2 and 3, a hat on every beat.
inline std::vector<Step> waltz_bar()
{
    return {{0, Hit::Kick}, {1, Hit::Snare, 0.5}, {2, Hit::Snare, 0.5},
            {0, Hit::Hat},  {1, Hit::Hat},        {2, Hit::Hat}};
}

// Boom-bap bar: kicks on 1, the "a" of 2 and the "and" of 3, snare on 2 and 4, plus `top`
// on every eighth (hats, or noise ticks that rise in every band).
inline std::vector<Step> boom_bap(Hit top)
{
    std::vector<Step> bar = {{0, Hit::Kick}, {1.75, Hit::Kick}, {2.5, Hit::Kick}, {1, Hit::Snare}, {3, Hit::Snare}};
    for (int e = 0; e < 8; ++e) bar.push_back({e * 0.5, top, top == Hit::Hat ? 0.8 : 1.0});
    return bar;
}

// Hip-hop bar with kicks as loud as the snare in the envelope: `kicks` (positions in beats),
// snare on 2 and 4, and noise hats, `hats_per_beat` to the beat, loud enough to rise in every
// band on every step.
inline std::vector<Step> hip_hop(const std::vector<double>& kicks, int hats_per_beat)
{
    std::vector<Step> bar = {{1, Hit::Snare}, {3, Hit::Snare}};
    for (const double k : kicks) bar.push_back({k, Hit::Kick, 2.0});
    for (int h = 0; h < 4 * hats_per_beat; ++h) bar.push_back({double(h) / hats_per_beat, Hit::Tick, 1.5});
    return bar;
}

// Repeats `bar` like `pattern`, with every hit moved by a normal deviation of `jitter`
// seconds and its gain by one of `gain_jitter` (a drummer, not a sequencer).
inline std::vector<float> humanised(const std::vector<Step>& bar, int beats_per_bar, double bpm, double seconds,
                                    unsigned seed, double jitter, double gain_jitter)
{
    std::vector<float> y(static_cast<std::size_t>(seconds * RATE), 0.0f);
    std::mt19937 rng(seed);
    std::mt19937 feel(seed + 1000);
    std::normal_distribution<double> deviation(0.0, 1.0);
    const double beat = 60.0 / bpm;
    for (double start = 0.05; start < seconds; start += beats_per_bar * beat) {
        for (const Step& s : bar) {
            const double at = std::max(0.0, start + s.beat * beat + jitter * deviation(feel));
            add_hit(y, at, s.hit, rng, s.gain * std::max(0.2, 1.0 + gain_jitter * deviation(feel)));
        }
    }
    return y;
}

// Adds a dark pad: a low minor chord held through the clip over a faint noise floor, so
// that the low bands never rest at the spectrogram's floor.
inline void add_pad(std::vector<float>& y, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (std::size_t n = 0; n < y.size(); ++n) {
        const double t = static_cast<double>(n) / RATE;
        double v = 0.0;
        for (const double f : {110.0, 130.81, 164.81, 220.0}) v += 0.04 * std::sin(2 * M_PI * f * t);
        y[n] += static_cast<float>(v + 0.005 * noise(rng));
    }
}

// 30 s of `bar` (of `beats_per_bar` beats) at `bpm` over the dark pad, both from `seed`.
inline std::vector<float> over_pad(const std::vector<Step>& bar, int beats_per_bar, double bpm, unsigned seed)
{
    auto y = pattern(bar, beats_per_bar, bpm, 30.0, seed);
    add_pad(y, seed);
    return y;
}

// Adds a distorted wobble bass: a saw at 43.65 Hz through a low-pass whose cutoff sweeps
// from 150 Hz to 3 kHz and back once every `period_beats` beats at `bpm`.
inline void add_wobble(std::vector<float>& y, double bpm, double period_beats)
{
    const double period = period_beats * 60.0 / bpm;
    double low = 0.0;
    for (std::size_t n = 0; n < y.size(); ++n) {
        const double t = static_cast<double>(n) / RATE;
        const double saw = 2.0 * std::fmod(t * 43.65, 1.0) - 1.0;
        const double sweep = 0.5 - 0.5 * std::cos(2 * M_PI * std::fmod(t, period) / period);
        const double cutoff = 150.0 + 2850.0 * sweep;
        const double a = 1.0 - std::exp(-2 * M_PI * cutoff / RATE);
        low += a * (std::tanh(3.0 * saw) - low);
        y[n] += static_cast<float>(0.35 * std::tanh(2.0 * low));
    }
}

// Half-time trap bar: an 808 kick on steps 0, 7 and 10 of 16, a clap on beat 3 and closed
// hats every `hat_beats` beats (2/3: quarter-note triplets; 4/3: half-note triplets).
inline std::vector<Step> trap_bar(double hat_beats)
{
    std::vector<Step> bar = {{0, Hit::Kick808}, {1.75, Hit::Kick808}, {2.5, Hit::Kick808}, {2, Hit::Clap}};
    for (double h = 0.0; h < 4.0 - 1e-9; h += hat_beats) bar.push_back({h, Hit::ClosedHat, 0.8});
    return bar;
}

// Three bars of clap-less techno: a kick on every beat, a loud open hat on every off-beat,
// quieter closed sixteenths, and a rim every three sixteenths that meets the bar line again
// after three bars.
inline std::vector<Step> techno_rim_bars()
{
    std::vector<Step> bars;
    for (int b = 0; b < 12; ++b) {
        bars.push_back({double(b), Hit::Kick});
        bars.push_back({b + 0.5, Hit::OpenHat, 1.5});
    }
    for (int s = 0; s < 48; ++s) bars.push_back({s * 0.25, Hit::ClosedHat, 0.4});
    for (int r = 0; r < 16; ++r) bars.push_back({r * 0.75, Hit::Rim, 0.8});
    return bars;
}

// UK garage bar: kick on 1 and the "and" of 3, clap on 2 and 4, closed sixteenths with the
// second of each eighth late by `shuffle` (0.5 is straight, 2/3 a triplet feel).
inline std::vector<Step> garage_bar(double shuffle)
{
    std::vector<Step> bar = {{0, Hit::Kick}, {2.5, Hit::Kick}, {1, Hit::Clap}, {3, Hit::Clap}};
    for (int e = 0; e < 8; ++e) {
        bar.push_back({e * 0.5, Hit::ClosedHat, 0.8});
        bar.push_back({e * 0.5 + 0.5 * shuffle, Hit::ClosedHat, 0.5});
    }
    return bar;
}

// Rock bar: kick on 1, the "and" of 2 and 3, snare on 2 and 4, closed eighths.
inline std::vector<Step> rock_bar()
{
    std::vector<Step> bar = {
        {0, Hit::Kick}, {1.5, Hit::Kick}, {2, Hit::Kick}, {1, Hit::Snare, 1.3}, {3, Hit::Snare, 1.3}};
    for (int e = 0; e < 8; ++e) bar.push_back({e * 0.5, Hit::ClosedHat, 0.6});
    return bar;
}

// Fast waltz bar: a kick and a piano's bass note on 1, quiet hats and chords on 2 and 3.
inline std::vector<Step> piano_waltz_bar()
{
    return {{0, Hit::Kick},      {0, Hit::Stab},       {1, Hit::Hat, 0.35},
            {2, Hit::Hat, 0.35}, {1, Hit::Stab, 0.35}, {2, Hit::Stab, 0.35}};
}

// A 6/4 groove in two halves of three beats: kick on 1, a softer kick on the "and" of 2, snare on
// 4 and a softer kick on the "and" of 5; a hat on every beat, quieter ones on the eighths.
inline std::vector<Step> six_four_bar()
{
    std::vector<Step> bar = {{0, Hit::Kick}, {1.5, Hit::Kick, 0.7}, {3, Hit::Snare}, {4.5, Hit::Kick, 0.7}};
    for (int b = 0; b < 6; ++b) bar.push_back({double(b), Hit::Hat, 0.5});
    for (int e = 0; e < 12; ++e) bar.push_back({e * 0.5, Hit::Hat, 0.25});
    return bar;
}

// Slow 12/8 ballad bar of four dotted-quarter beats: kick on 1 and 3, snare on 2 and 4, a hat
// and a piano chord on every eighth (three to the beat).
inline std::vector<Step> twelve_eight_ballad_bar()
{
    std::vector<Step> bar = {{0, Hit::Kick}, {2, Hit::Kick}, {1, Hit::Snare}, {3, Hit::Snare}};
    for (int e = 0; e < 12; ++e) {
        bar.push_back({e / 3.0, Hit::ClosedHat, 0.8});
        bar.push_back({e / 3.0, Hit::Stab, 0.4});
    }
    return bar;
}

// Slow 4/4 ballad bar: kick on 1 and the "and" of 3, snare on 2 and 4, a quiet hat and a piano
// chord on every eighth.
inline std::vector<Step> ballad_bar()
{
    std::vector<Step> bar = {{0, Hit::Kick}, {2.5, Hit::Kick}, {1, Hit::Snare}, {3, Hit::Snare}};
    for (int e = 0; e < 8; ++e) {
        bar.push_back({e * 0.5, Hit::ClosedHat, 0.4});
        bar.push_back({e * 0.5, Hit::Stab, 0.3});
    }
    return bar;
}

// 6/8 bar of two dotted-quarter beats: kick on 1, snare on 2, a hat and a quiet chord on every
// eighth.
inline std::vector<Step> six_eight_bar()
{
    std::vector<Step> bar = {{0, Hit::Kick}, {1, Hit::Snare}};
    for (int e = 0; e < 6; ++e) bar.push_back({e / 3.0, Hit::ClosedHat});
    for (int e = 0; e < 6; ++e) bar.push_back({e / 3.0, Hit::Stab, 0.3});
    return bar;
}

// Footwork bar: 808 kicks three to every two beats (on 1, the "a" of 1 and the "and" of 2,
// again from 3), a clap on 3, quiet sixteenth hats.
inline std::vector<Step> footwork_bar()
{
    std::vector<Step> bar = {{2, Hit::Clap}};
    for (const double k : {0.0, 0.75, 1.5, 2.0, 2.75, 3.5}) bar.push_back({k, Hit::Kick808});
    for (int s = 0; s < 16; ++s) bar.push_back({s * 0.25, Hit::ClosedHat, 0.3});
    return bar;
}

// 6/8 ballad bar of two dotted-quarter beats: a piano arpeggio on every eighth, louder on the
// beats, a soft kick on the first eighth and a snare on the fourth, quiet hats on the eighths.
inline std::vector<Step> six_eight_ballad_bar()
{
    std::vector<Step> bar = {{0, Hit::Kick, 0.6}, {1, Hit::Snare, 0.5}};
    for (int e = 0; e < 6; ++e) {
        const bool on_beat = e % 3 == 0;
        bar.push_back({e / 3.0, Hit::Stab, on_beat ? 0.5 : 0.32});
        bar.push_back({e / 3.0, Hit::ClosedHat, on_beat ? 0.3 : 0.17});
    }
    return bar;
}

// UK drill bar, counted fast: 808 kicks on 1 and the "and" of 2, a clap on 3 and a ghost snare on
// the "a" of 4, eighth hats, and a piano chord every 2/3 of a beat (quarter-note triplets).
inline std::vector<Step> drill_bar()
{
    std::vector<Step> bar = {{0, Hit::Kick808}, {1.5, Hit::Kick808}, {2, Hit::Clap}, {3.75, Hit::Snare, 0.5}};
    for (int e = 0; e < 8; ++e) bar.push_back({e * 0.5, Hit::ClosedHat, 0.6});
    for (int t = 0; t < 6; ++t) bar.push_back({t * 2.0 / 3.0, Hit::Stab, 0.5});
    return bar;
}

// Lo-fi house bar: a four-on-the-floor with swung sixteenth hats and e-piano stabs on the
// sixteenths 2, 7 and 10 (counted from 0).
inline std::vector<Step> lofi_house_bar()
{
    std::vector<Step> bar = four_on_the_floor(swung_sixteenth_hats());
    for (const int s : {2, 7, 10}) bar.push_back({s * 0.25, Hit::Stab, 0.8});
    return bar;
}

// Batucada over two bars of 2/4 (four beats): the low surdo on every second beat, the higher one
// on the others, the snare drum on every sixteenth with accents on the last of each beat, and the
// tamborim's teleco-teco figure across the two bars.
inline std::vector<Step> samba_bars()
{
    std::vector<Step> bars = {{0, Hit::Kick, 0.6}, {1, Hit::Kick808, 0.9}, {2, Hit::Kick, 0.6}, {3, Hit::Kick808, 0.9}};
    for (int s = 0; s < 16; ++s) bars.push_back({s * 0.25, Hit::Snare, s % 4 == 3 ? 0.5 : 0.25});
    for (const int s : {0, 2, 4, 5, 7, 9, 11, 12, 14}) bars.push_back({s * 0.25, Hit::Rim, 0.7});
    return bars;
}

// A track in parts: each part repeats its four-beat bar (none: only the pad plays) for its
// number of bars at `bpm`; a pad sounds throughout.
struct Part {
    std::vector<Step> bar;
    int bars;
};
inline std::vector<float> arrangement(const std::vector<Part>& parts, double bpm, unsigned seed)
{
    const double beat = 60.0 / bpm;
    int total = 0;
    for (const Part& p : parts) total += p.bars;
    std::vector<float> y(static_cast<std::size_t>((0.1 + total * 4 * beat) * RATE), 0.0f);
    std::mt19937 rng(seed);
    double start = 0.05;
    for (const Part& p : parts) {
        for (int b = 0; b < p.bars; ++b, start += 4 * beat) {
            for (const Step& s : p.bar) add_hit(y, start + s.beat * beat, s.hit, rng, s.gain);
        }
    }
    add_pad(y, seed);
    return y;
}

// A track of parts at tempos of their own over the dark pad: each part repeats its bar (of
// `beats_per_bar` beats) `repeats` times at its tempo, the next part starting where it ends.
struct TempoPart {
    std::vector<Step> bar;
    int beats_per_bar;
    int repeats;
    double bpm;
};
inline std::vector<float> tempo_parts(const std::vector<TempoPart>& parts, unsigned seed)
{
    double seconds = 0.1;
    for (const TempoPart& p : parts) seconds += p.repeats * p.beats_per_bar * 60.0 / p.bpm;
    std::vector<float> y(static_cast<std::size_t>(seconds * RATE), 0.0f);
    std::mt19937 rng(seed);
    double start = 0.05;
    for (const TempoPart& p : parts) {
        const double beat = 60.0 / p.bpm;
        for (int r = 0; r < p.repeats; ++r, start += p.beats_per_bar * beat) {
            for (const Step& s : p.bar) add_hit(y, start + s.beat * beat, s.hit, rng, s.gain);
        }
    }
    add_pad(y, seed);
    return y;
}

// Four-on-the-floor with the clap on 2 and 4 and closed hats on the eighths.
inline std::vector<Step> four_on_the_floor_eighths()
{
    std::vector<Step> bar = four_on_the_floor({});
    for (int e = 0; e < 8; ++e) bar.push_back({e * 0.5, Hit::ClosedHat, 0.6});
    return bar;
}

// Three bars of an intro that leans on every third eighth: closed hats on the eighths, a kick on
// each bar line and a loud stab every three eighths, across the bar lines (the pattern meets the
// bar line again after three bars).
inline std::vector<Step> three_eighths_intro_bars()
{
    std::vector<Step> bars;
    for (int e = 0; e < 24; ++e) bars.push_back({e * 0.5, Hit::ClosedHat, 0.5});
    for (int b = 0; b < 3; ++b) bars.push_back({b * 4.0, Hit::Kick, 0.8});
    for (int d = 0; d < 8; ++d) bars.push_back({d * 1.5, Hit::Stab, 1.5});
    return bars;
}

// A club bar: a kick on every beat, a clap on 2 and 4 and closed hats `hats_per_beat` to the beat
// (3: triplet eighths, 4: sixteenths).
inline std::vector<Step> club_bar(int hats_per_beat)
{
    std::vector<Step> bar = {{0, Hit::Kick}, {1, Hit::Kick}, {2, Hit::Kick},
                             {3, Hit::Kick}, {1, Hit::Clap}, {3, Hit::Clap}};
    for (int h = 0; h < 4 * hats_per_beat; ++h) bar.push_back({double(h) / hats_per_beat, Hit::ClosedHat, 0.6});
    return bar;
}

// Dembow bar: a kick on every beat, snares on the "a" of 1 and the "and" of 2 (again from 3),
// closed sixteenths.
inline std::vector<Step> dembow_bar()
{
    std::vector<Step> bar = {{0, Hit::Kick},      {1, Hit::Kick},     {2, Hit::Kick},      {3, Hit::Kick},
                             {0.75, Hit::Snare}, {1.5, Hit::Snare}, {2.75, Hit::Snare}, {3.5, Hit::Snare}};
    for (int s = 0; s < 16; ++s) bar.push_back({s * 0.25, Hit::ClosedHat, 0.5});
    return bar;
}

// The full groove of a club track: a kick on every beat, a clap on 2 and 4, closed hats on the
// eighths and a bass note on every off-beat.
inline std::vector<Step> club_groove_bar()
{
    std::vector<Step> bar = four_on_the_floor_eighths();
    for (int b = 0; b < 4; ++b) bar.push_back({b + 0.5, Hit::Bass, 0.5});
    return bar;
}

// Intros of a steady club track that group its eighths or sixteenths in threes, each a figure of
// `beats` beats that meets the bar line again where it ends.
struct Intro {
    std::vector<Step> figure;
    int beats;
};

// A stab on every third eighth (three bars), over closed hats on the eighths when `hats`, and a
// kick on each bar line when `kick`.
inline Intro third_eighth_intro(bool hats, bool kick)
{
    Intro intro{{}, 12};
    for (int e = 0; hats && e < 24; ++e) intro.figure.push_back({e * 0.5, Hit::ClosedHat, 0.5});
    for (int b = 0; kick && b < 3; ++b) intro.figure.push_back({b * 4.0, Hit::Kick, 0.8});
    for (int d = 0; d < 8; ++d) intro.figure.push_back({d * 1.5, Hit::Stab, 1.5});
    return intro;
}

// Open hats and stabs grouped 3 + 3 + 2 eighths in every bar, over closed hats on the eighths.
inline Intro three_three_two_intro()
{
    Intro intro{{}, 4};
    for (int e = 0; e < 8; ++e) intro.figure.push_back({e * 0.5, Hit::ClosedHat, 0.5});
    for (const double at : {0.0, 1.5, 3.0}) {
        intro.figure.push_back({at, Hit::Stab, 1.5});
        intro.figure.push_back({at, Hit::OpenHat, 0.8});
    }
    return intro;
}

// A stab on every dotted eighth (three sixteenths; three bars) over closed hats on the eighths, with
// a kick on each bar line when `kick`.
inline Intro dotted_eighth_intro(bool kick)
{
    Intro intro{{}, 12};
    for (int e = 0; e < 24; ++e) intro.figure.push_back({e * 0.5, Hit::ClosedHat, 0.5});
    for (int b = 0; kick && b < 3; ++b) intro.figure.push_back({b * 4.0, Hit::Kick, 0.8});
    for (int d = 0; d < 16; ++d) intro.figure.push_back({d * 0.75, Hit::Stab, 1.5});
    return intro;
}

// A steady club track at `bpm`: `intro_bars` bars of `intro` (whole figures), then the full groove
// to `seconds` or a little more, over the dark pad.
inline std::vector<float> intro_then_groove(const Intro& intro, int intro_bars, double bpm, double seconds)
{
    const int figures = std::max(1, intro_bars * 4 / intro.beats);
    const double intro_seconds = figures * intro.beats * 60.0 / bpm;
    const int groove_bars = static_cast<int>(std::ceil((seconds - intro_seconds) * bpm / 240.0));
    return tempo_parts({{intro.figure, intro.beats, figures, bpm}, {club_groove_bar(), 4, groove_bars, bpm}}, 61);
}

// One part of `seconds` of `bar` (four beats) at `bpm`.
inline TempoPart club_part(std::vector<Step> bar, double bpm, double seconds)
{
    return TempoPart{std::move(bar), 4, static_cast<int>(std::lround(seconds * bpm / 240.0)), bpm};
}

// A steady song whose 40-second intro is a rim on 1 and a tick on the "and" of 3, played 1.3 % slow,
// before 80 s of the club bar at `bpm`.
inline std::vector<float> sparse_intro_then_drums(double bpm)
{
    const std::vector<Step> sparse = {{0, Hit::Rim, 0.8}, {2.5, Hit::Tick}};
    return tempo_parts({club_part(sparse, bpm * 0.987, 40.0), club_part(club_bar(4), bpm, 80.0)}, 62);
}

// A steady song of 150 s of the club bar at `bpm` whose last 40 s fade the drums out under a held
// pad, dragging 1 % behind.
inline std::vector<float> drums_then_fade(double bpm)
{
    std::vector<float> y = tempo_parts({club_part(club_bar(4), bpm, 150.0)}, 64);
    std::vector<float> outro = pattern(club_bar(4), 4, bpm * 0.99, 40.0, 65);
    for (std::size_t i = 0; i < outro.size(); ++i) {
        const double left = static_cast<double>(outro.size() - i) / static_cast<double>(outro.size());
        outro[i] *= static_cast<float>(left * left);
    }
    add_pad(outro, 66);
    y.insert(y.end(), outro.begin(), outro.end());
    return y;
}

// Half-time trap with hats on the quarters over the dark pad, at the tempos where a slow ballad's
// eighths lie too.
inline constexpr double HALF_TIME_QUARTER_HAT_TEMPOS[] = {141.0, 145.0, 149.0};
inline std::vector<float> half_time_trap_quarter_hats(double bpm)
{
    return over_pad(trap_bar(1.0), 4, bpm, 31);
}

// One generated loop with the tempo and meter it should read (no meter: not judged), and how
// close to that tempo the reading must be, as a share of it.
struct Loop {
    std::string label;
    std::function<std::vector<float>()> make;
    double expected_bpm;
    std::string meter;
    double precision = 0.003;
    std::string type;            // the tempo type it should have; empty: not judged
    bool either_octave = false;  // half-time, counted at the tempo or its half alike
};

// A DJ syncing a deck by the reading drifts a beat in about a minute at 132 BPM when it is
// 1 % off; the plain grooves must read within 0.1 %.
inline constexpr double FINE_PRECISION = 0.001;

// A four-on-the-floor bar without the clap.
inline std::vector<Step> kicks_on_every_beat(std::vector<Step> top)
{
    std::vector<Step> bar = {{0, Hit::Kick}, {1, Hit::Kick}, {2, Hit::Kick}, {3, Hit::Kick}};
    bar.insert(bar.end(), top.begin(), top.end());
    return bar;
}

// The table of loops the tempo stage must read right (within `precision` of `expected_bpm`;
// where that is the half of the played tempo, the label says so and why). Every clip is
// 30 s, one section window.
inline std::vector<Loop> loop_table()
{
    constexpr double S = 30.0;
    std::vector<Loop> loops;
    for (const double bpm : {120.0, 124.0, 128.0, 132.0, 140.0, 150.0}) {
        loops.push_back({"four-on-the-floor, off-beat and sixteenth hats, " + std::to_string(int(bpm)),
                         [bpm] { return pattern(four_on_the_floor(offbeat_and_sixteenth_hats()), 4, bpm, S, 11); },
                         bpm, "4/4"});
    }
    for (const double bpm : {120.0, 132.0, 140.0}) {
        loops.push_back({"four-on-the-floor over a bass bed, " + std::to_string(int(bpm)),
                         [bpm] { return with_bed(four_on_the_floor(offbeat_and_sixteenth_hats()), bpm); }, bpm, "4/4"});
    }
    // Under a bed or a pad the kicks hardly rise in the median over the bands, so the
    // envelope's pulse is the clap's, every second beat, and the prior prefers its 75 BPM;
    // with or without the clap, a kick on every beat is the beat.
    loops.push_back({"four-on-the-floor over a bass bed, 150",
                     [] { return with_bed(four_on_the_floor(offbeat_and_sixteenth_hats()), 150.0); }, 150.0, "4/4"});
    loops.push_back({"kick on every beat, off-beat and sixteenth hats, over a bass bed, 150",
                     [] { return with_bed(kicks_on_every_beat(offbeat_and_sixteenth_hats()), 150.0); }, 150.0});
    for (const double bpm : {145.0, 150.0}) {
        loops.push_back({"four-on-the-floor, off-beat hats, over a pad, " + std::to_string(int(bpm)),
                         [bpm] { return over_pad(four_on_the_floor(offbeat_hats()), 4, bpm, 34); }, bpm, "4/4"});
    }
    for (const double bpm : {122.0, 138.0}) {
        loops.push_back({"four-on-the-floor, off-beat hats, " + std::to_string(int(bpm)),
                         [bpm] { return pattern(four_on_the_floor(offbeat_hats()), 4, bpm, S, 12); }, bpm, "4/4"});
    }
    for (const double bpm : {118.0, 126.0}) {
        loops.push_back({"four-on-the-floor, swung sixteenth hats, " + std::to_string(int(bpm)),
                         [bpm] { return pattern(four_on_the_floor(swung_sixteenth_hats()), 4, bpm, S, 13); }, bpm,
                         "4/4"});
    }
    loops.push_back({"kick only, 128", [] { return pattern({{0, Hit::Kick}}, 1, 128.0, S, 14); }, 128.0});
    // Breaks read at the faster octave DJs use for them.
    for (const double bpm : {165.0, 170.0, 172.0, 174.0}) {
        loops.push_back({"two-step break, " + std::to_string(int(bpm)),
                         [bpm] { return pattern(two_step_break(), 4, bpm, S, 15); }, bpm, "4/4"});
    }
    // The prior first picks 112, a lag of three sixteenths of the slow beat; the lag 4/3 of it,
    // the slow beat at 84, explains the bar better, and the fast pulse then doubles it.
    loops.push_back({"drum and bass, 168", [] { return drum_and_bass(168.0, S); }, 168.0, "4/4"});
    // The busy break's envelope shows its snares every second beat but next to nothing on
    // the beats between (its kicks sit off them), so no fast pulse: it reads its half.
    for (const double bpm : {168.0, 175.0}) {
        loops.push_back({"busy break, " + std::to_string(int(bpm)) + " (reads its half)",
                         [bpm] { return pattern(busy_break(), 4, bpm, S, 16); }, bpm / 2});
    }
    // Half-time reads at its eighth-note hats' beat, as DJs count it.
    for (const double bpm : {140.0, 141.0}) {
        loops.push_back({"half-time, " + std::to_string(int(bpm)),
                         [bpm] { return pattern(half_time_bar(), 4, bpm, S, 17); }, bpm, "4/4"});
    }
    // Hip-hop is counted at its slow tempo even with a steady eighth-note pulse: its snare
    // falls on every second beat.
    for (const double bpm : {80.0, 85.0, 88.0}) {
        loops.push_back({"boom-bap, eighth hats, " + std::to_string(int(bpm)),
                         [bpm] { return pattern(boom_bap(Hit::Hat), 4, bpm, S, 5); }, bpm, "4/4"});
    }
    loops.push_back({"boom-bap, eighth noise ticks, 88", [] { return pattern(boom_bap(Hit::Tick), 4, 88.0, S, 5); },
                     88.0, "4/4"});
    // With the kick as loud as the snare the slow beats alternate less, but no sixteenths play
    // between the eighths: still counted slow. The sixteenths at 90 line up with a lag at
    // 3/4 of the beat at every multiple, which the prior favours at 120; the bar of 90 explains
    // the envelope better.
    struct HipHop {
        std::string label;
        std::vector<double> kicks;
        int hats_per_beat;
        double bpm;
    };
    const HipHop hip_hops[] = {{"kicks on 1 and the \"and\" of 3, eighth hats, 85", {0, 2.5}, 2, 85.0},
                               {"kicks on 1 and 3, eighth hats, 85", {0, 2}, 2, 85.0},
                               {"a pickup kick before 2, eighth hats, 80", {0, 0.75, 2.5}, 2, 80.0},
                               {"kicks on 1 and the \"and\" of 3, sixteenth hats, 90", {0, 2.5}, 4, 90.0}};
    for (const HipHop& h : hip_hops) {
        loops.push_back({"hip-hop, loud kicks, " + h.label,
                         [h] { return pattern(hip_hop(h.kicks, h.hats_per_beat), 4, h.bpm, S, 22); }, h.bpm, "4/4"});
    }
    // 3/4 reads its beat. At 180 the beat lag falls outside the window's lags, and the
    // half refines a little above 90 BPM, whose double would leave the window: it reads
    // at its half.
    for (const double bpm : {90.0, 120.0, 150.0, 174.0}) {
        loops.push_back({"3/4, " + std::to_string(int(bpm)),
                         [bpm] { return pattern(waltz_bar(), 3, bpm, S, 18); }, bpm, "3/4"});
    }
    loops.push_back({"3/4, 180 (reads its half)", [] { return pattern(waltz_bar(), 3, 180.0, S, 18); }, 90.0, "3/4"});
    // Half-time trap with hats every 2/3 of a beat (or every 4/3): the hats' lag at 4/3 of the
    // beat is the strongest in the prior's range, while the kick and the clap meet every
    // second beat. That beat pair subdivided in three is all the envelope tells, as a slow 12/8
    // ballad's dotted quarter is: it reads at the pair where that lies in the window (from 140 on,
    // half-time counts either way), at the beat below (a pair under 70 BPM folds up).
    const auto beat_pair = [](double bpm) { return bpm / 2 >= 70.0 ? bpm / 2 : bpm; };
    const auto pair_label = [](double bpm) { return bpm / 2 >= 70.0 ? " (reads its beat pair)" : ""; };
    const std::pair<double, double> traps[] = {{133.0, 2.0 / 3.0}, {140.0, 2.0 / 3.0}, {136.0, 4.0 / 3.0}};
    for (const auto& [bpm, hats] : traps) {
        const bool triplets = hats < 1.0;
        loops.push_back({"half-time trap, hats every " + std::string(triplets ? "2/3" : "4/3") + " beat, " +
                             std::to_string(int(bpm)) + (triplets ? pair_label(bpm) : ""),
                         [bpm, hats] { return over_pad(trap_bar(hats), 4, bpm, 31); }, triplets ? beat_pair(bpm) : bpm,
                         triplets && bpm / 2 >= 70.0 ? "" : "4/4"});
    }
    // Dubstep whose wobble sweeps every 2/3 of a beat, over the half-time bar.
    for (const double bpm : {140.0, 142.0}) {
        loops.push_back({"dubstep, wobble every 2/3 beat, " + std::to_string(int(bpm)) + pair_label(bpm),
                         [bpm] {
                             auto y = pattern(half_time_bar(), 4, bpm, S, 33);
                             add_wobble(y, bpm, 2.0 / 3.0);
                             return y;
                         },
                         beat_pair(bpm), "4/4"});
    }
    // A wobble every 3/2, 3/4 or 3/8 of a beat fills the envelope so that the hats vanish from
    // it: every lag of the reading at 2/3 of the tempo meets a sweep, and only the bar of kick
    // and snare tells the beat. Its sweeps land on every third beat, so the accents need not
    // give a meter of four. A wobble every 1/3 or 3 beats meets the beat itself. With the hats
    // gone from the envelope the kick and snare alone are a slow backbeat with nothing between
    // its eighths, as a slow song's: half-time counts either way, so here the ratio is judged,
    // not the octave.
    const std::pair<double, const char*> wobbles[] = {
        {1.5, "3/2 beat"}, {0.75, "3/4 beat"}, {0.375, "3/8 beat"}, {1.0 / 3.0, "1/3 beat"}, {3.0, "3 beats"}};
    for (const double bpm : {140.0, 142.0}) {
        for (const auto& [beats, name] : wobbles) {
            loops.push_back({"dubstep, wobble every " + std::string(name) + ", " + std::to_string(int(bpm)),
                             [bpm, beats] {
                                 auto y = pattern(half_time_bar(), 4, bpm, S, 33);
                                 add_wobble(y, bpm, beats);
                                 return y;
                             },
                             bpm, "", 0.003, "", true});
        }
    }
    // Clap-less techno with a rim every three sixteenths over loud off-beat open hats: the
    // rim meets the kicks only every third beat, and the beat is still the kicks'. With
    // nothing else marking the bar, that three-beat cycle may read as 3/4: the meter is not
    // judged here.
    for (const double bpm : {125.0, 127.6}) {
        loops.push_back({"clap-less techno, open hats and a 3/16 rim, " + std::to_string(int(bpm)),
                         [bpm] { return pattern(techno_rim_bars(), 12, bpm, S, 38); }, bpm});
    }
    // Plain grooves whose lag peak alone is up to 0.4 % off: onsets a fractional number of
    // frames apart, a shuffle, a drummer's timing.
    loops.push_back({"UK garage, shuffle 0.68, 130", [] { return pattern(garage_bar(0.68), 4, 130.0, S, 35); }, 130.0,
                     "4/4", FINE_PRECISION});
    loops.push_back({"UK garage, shuffle 0.64, 134", [] { return pattern(garage_bar(0.64), 4, 134.0, S, 35); }, 134.0,
                     "4/4", FINE_PRECISION});
    for (const double bpm : {96.0, 104.0}) {
        loops.push_back({"humanised rock, 12 ms timing, " + std::to_string(int(bpm)),
                         [bpm] { return humanised(rock_bar(), 4, bpm, S, 36, 0.012, 0.15); }, bpm, "4/4",
                         FINE_PRECISION});
    }
    for (const double bpm : {124.0, 128.0}) {
        loops.push_back({"kick and clap, no hats, " + std::to_string(int(bpm)),
                         [bpm] { return pattern(four_on_the_floor({}), 4, bpm, S, 37); }, bpm, "4/4", FINE_PRECISION});
    }
    // Music grouped in threes is not a triplet layer over a duple beat: a fast waltz read every
    // two beats has its bar at 3/2 of that reading, a 6/4 groove its half bar at twice 3/2 beats.
    loops.push_back(
        {"fast waltz with piano, 177", [] { return over_pad(piano_waltz_bar(), 3, 177.0, 40); }, 177.0, "3/4"});
    loops.push_back({"6/4 groove, 126", [] { return pattern(six_four_bar(), 6, 126.0, S, 41); }, 126.0, ""});
    // A 6/8 over even eighths meets every lag of two eighths, the quarter at 3/2 of its tempo:
    // its dotted quarter stays the beat.
    for (const double bpm : {100.0, 115.0}) {
        loops.push_back({"6/8, even eighths, " + std::to_string(int(bpm)),
                         [bpm] { return over_pad(six_eight_bar(), 2, bpm, 50); }, bpm, ""});
    }
    // A slow 12/8 ballad is counted at its dotted quarter, not at the double of it: its beat found
    // under the eighths' pairs is not a half-time beat pair.
    loops.push_back(
        {"slow 12/8 ballad, 72", [] { return over_pad(twelve_eight_ballad_bar(), 4, 72.0, 43); }, 72.0, "4/4"});
    // A slow 4/4 ballad is counted at its quarter, not at its eighths, which the prior and their
    // bar favour: its snare on 2 and 4 is a backbeat of the slow tempo, and nothing plays between
    // its eighths (half-time's hats would).
    for (const double bpm : {72.0, 76.0}) {
        loops.push_back({"slow 4/4 ballad, " + std::to_string(int(bpm)),
                         [bpm] { return over_pad(ballad_bar(), 4, bpm, 48); }, bpm, "4/4"});
    }
    // Footwork is counted at 160 although its kicks repeat every two beats and its clap falls on
    // every second slow beat: the sixteenths are the fast tempo's eighths.
    loops.push_back({"footwork, 160", [] { return pattern(footwork_bar(), 4, 160.0, S, 45); }, 160.0, ""});
    // A 6/8 ballad's piano plays every eighth, and its quarter (two eighths) meets the eighths'
    // grid at every multiple: the dotted quarter, which carries the kick, the snare and the
    // accents, stays the beat.
    for (const double bpm : {76.0, 82.0}) {
        loops.push_back({"6/8 ballad, " + std::to_string(int(bpm)),
                         [bpm] { return over_pad(six_eight_ballad_bar(), 2, bpm, 51); }, bpm, ""});
    }
    // Half-time drill under a piano in quarter-note triplets: the triplets' lag is no beat.
    loops.push_back({"drill, triplet piano, 144", [] { return over_pad(drill_bar(), 4, 144.0, 52); }, 144.0, "4/4",
                     0.003, "", true});
    // Half-time trap whose hats play only the quarters has its clap on every second slow beat, as a
    // slow ballad's snare, and nothing between the slow eighths; its slow beats hold no bar. Either
    // octave counts (that one groove reads in one octave at all three tempos is tested on its own).
    for (const double bpm : HALF_TIME_QUARTER_HAT_TEMPOS) {
        loops.push_back({"half-time trap, quarter hats, " + std::to_string(int(bpm)),
                         [bpm] { return half_time_trap_quarter_hats(bpm); }, bpm, "4/4", 0.003, "", true});
    }
    // Lo-fi house: swung sixteenth hats and off-beat e-piano stabs over the four-on-the-floor.
    loops.push_back({"lo-fi house, swung hats, e-piano stabs, 117",
                     [] { return pattern(lofi_house_bar(), 4, 117.0, S, 53); }, 117.0, ""});
    // A batucada's snare drum fills every sixteenth, so lags of three, four and five sixteenths all
    // explain a bar of it about as well, and the prior would pick the one nearest 120: the beat's
    // lag is taken on a tie.
    for (const double bpm : {104.0, 150.0}) {
        loops.push_back(
            {"samba, " + std::to_string(int(bpm)), [bpm] { return pattern(samba_bars(), 4, bpm, S, 54); }, bpm, ""});
    }
    return loops;
}

// Tracks in parts, longer than a section window: a beat that stays through parts without drums.
inline std::vector<Loop> arrangement_table()
{
    std::vector<Loop> tracks;
    // A 32-bar pad-only intro before a steady beat: the intro has no tempo of its own.
    tracks.push_back({"pad-only intro, then four-on-the-floor, 120",
                      [] {
                          return arrangement({{{}, 32}, {four_on_the_floor(offbeat_hats()), 32}}, 120.0, 46);
                      },
                      120.0, "4/4", 0.003, "Straight"});
    // A 16-bar breakdown without drums between two drummed parts: the beats tracked through it
    // are irregular, the drummed parts still give the tempo precisely.
    tracks.push_back({"breakdown without drums, 128",
                      [] {
                          const auto drums = four_on_the_floor(offbeat_and_sixteenth_hats());
                          return arrangement({{drums, 16}, {{}, 16}, {drums, 16}}, 128.0, 47);
                      },
                      128.0, "", 0.003, "Straight"});
    return tracks;
}

}  // namespace tempo_test_audio
