#pragma once
// Tempo stages of the analysis engine: the two onset envelopes, the master tempo, the
// local 30-second tempo sections, the tempo-transition search, the beat-grid evidence and
// the tempo grid analysis that combines them into one TempoAnalysis.
//
// All functions are pure: they read their arguments only and may run on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/energy.h"

namespace analyzer {

// Message of the no-stable-tempo error (errors::ValueError).
inline constexpr const char* NO_STABLE_TEMPO_MESSAGE = "Khong tim thay nhip on dinh de tinh BPM.";

// Meter texts of the beat-grid evidence.
inline constexpr const char* METER_FOUR_FOUR = "4/4";
inline constexpr const char* METER_THREE_FOUR = "3/4";
inline constexpr const char* METER_UNCERTAIN = "Chưa chắc chắn";

// ---- Onset envelopes and master tempo -------------------------------------------------

// The two onset envelopes every later stage shares, made from one Mel spectrogram.
struct OnsetEnvelopes {
    // One value per TEMPO_HOP_LENGTH (256) samples: 1 + n / 256 values for n samples.
    std::vector<float> tempo_onset;
    // One value per 512 samples, from every second spectrogram frame: ceil(T / 2) values.
    std::vector<float> energy_onset;
    // The low band alone (kicks, bass notes): the mean rise of the Mel bands below 160 Hz, at the
    // tempo envelope's hop and delay (T values).
    std::vector<float> low_onset;

    bool operator==(const OnsetEnvelopes&) const = default;
};

// Onset envelopes of mono samples `y` at `sr` Hz. Propagates failures of the feature layer.
OnsetEnvelopes _onset_envelopes(std::span<const float> y, int sr);

// The onset envelopes and, from the same transform's every second frame (2048 / 512 frames),
// the energy stages' spectral series: one transform of the track for both.
struct OnsetAndEnergySpectrum {
    OnsetEnvelopes envelopes;              // equal to _onset_envelopes(y, sr)
    EnergySpectrumFrames energy_spectrum;  // equal to _energy_spectrum_frames(y, sr)

    bool operator==(const OnsetAndEnergySpectrum&) const = default;
};
OnsetAndEnergySpectrum _onset_envelopes_and_energy_spectrum(std::span<const float> y, int sr);

// Master tempo in BPM (70..180) of an onset envelope at the 256-sample hop. When
// `onset_envelope` is not given, the envelope is first computed from `y` exactly as
// `_onset_envelopes` computes `tempo_onset`; when it is given, `y` is not read. The decision, in
// order (each threshold, where it is declared, says by how much the regression clips clear it):
//  1. The autocorrelation of the envelope weighted by a log-normal prior around 120 BPM, over the
//     lags of 70..180 BPM; its peak is the first reading. Refused with
//     errors::ValueError(NO_STABLE_TEMPO_MESSAGE) for envelopes of 30 values or fewer, a peak on
//     the last lag or a non-finite peak score.
//  2. The beat lag: of that peak and the other local maxima, the lag whose first four multiples
//     (a bar of four) explain the envelope best under the same prior, so never 4/5, 3/4 or 2/3
//     of the beat; a lag at 3/4 or 5/4 of another candidate gives way to it when that one's bar
//     explains the envelope as well (a tie within 2 %), prior aside, and a support just short of
//     the tie leaves the reading doubtful. It is refined between its neighbours (a lag on the
//     edge of the window stays unrefined, so the result is always finite).
//  3. The beat at 3/2 or 2/3 of that lag, one arbitration whose first fitting case applies:
//     a. a layer at 2/3 of a duple beat (triplet hats): the lag at 3/2 of the reading, when the
//        reading's double is above the window, the drums' bar (three of its periods) explains
//        more than its own bar of four, the slower lag's bar explains the envelope at least as
//        well and its beats fall on stronger onsets. Music grouped in threes (a waltz read every
//        two beats, a rim every 3/4 beat over techno) fails these tests. The slower lag is not
//        doubled as half-time: under 70 BPM the fold of step 4 doubles it, at 70..77.5 BPM it
//        stays, as a slow compound beat does;
//     b. the drums' beat at 2/3 of a reading on a wobble every 3/2 beats: where only the bar and
//        two bars of that beat stand out among its multiples;
//     c. a beat at 2/3 of the reading that the envelope carries itself: its one and two beats,
//        bar and two bars, which the reading's grid never meets, hold periodicity of their own,
//        and the beat is marked: the reading's half carries the figure that made the reading, or
//        the beat's lag stands above the reading's third and the beats tracked at it fall on
//        onsets nearly as strong as the reading's (a dotted quarter over even eighths, or a 6/8
//        ballad's dotted quarter that carries the kick, snare and accents, has neither). Where
//        that periodicity or those accents lie within the margins of the test, the reading
//        stands, doubtful.
//  4. The fold into 70..180 BPM by octaves.
//  5. The octave check. A reading of 70..77.5 BPM is doubled when its beats are all alike and
//     something plays between them (a four-on-the-floor whose kicks a bass hides); a reading of
//     140..155 BPM is halved when the beats at its half carry a backbeat, even a weak one, no
//     sixteenths of that half play (a slow ballad read at its eighths; half-time's hats play
//     those sixteenths) and those slow beats hold a bar of four (half-time whose hats play only
//     the quarters has none; a bar within the margins leaves the fast reading doubtful). Between a
//     reading of 77.5..90 BPM and its double, whichever the prior chose: the slow one when its
//     beats alternate strong and weak (a backbeat; a weaker alternation counts when no
//     sixteenths of the slow tempo play), unless the fast pulse and those sixteenths both play
//     (footwork, whose clap falls on every second slow beat); the fast one when the envelope
//     holds the fast pulse and the reading is not itself 3/2 of the beat; else the reading. Within
//     1 % of the edge between two bands (77.5, 90, 140, 155 BPM) the tempo of the beats tracked at
//     the reading must lie in the same band: where it lies across the edge, the reading stands,
//     doubtful.
//  6. The beat-line fit: where the beats tracked at the reading over the drummed stretches of the
//     envelope keep to one straight line whose tempo differs from the reading by more than about
//     0.13 % and less than the line's straightness allows (2 % to 3 %), the line's tempo; farther
//     off as well where the reading's own bar carries no periodicity above chance and the line's
//     bar does (the reading was no pulse of the music).
double estimate_tempo(std::span<const float> y, int sr,
                      std::optional<std::span<const float>> onset_envelope = std::nullopt);

// `estimate_tempo` on a given envelope (the form the section scan uses).
double _tempo_from_envelope(std::span<const float> onset_envelope, int sr);

// The master tempo of `_tempo_from_envelope` with whether it is doubtful: a step's evidence lay
// within its margins of the other side, so the earlier step's reading stands and the grid
// confidence is lowered (see DOUBTFUL_GRID_SHARE).
struct TempoReading {
    double bpm = 0.0;
    bool doubtful = false;

    bool operator==(const TempoReading&) const = default;
};
TempoReading _tempo_reading(std::span<const float> onset_envelope, int sr);

// Folds a tempo into 70..180 BPM by octaves (both bounds kept). Zero, negative and
// non-finite values are returned unchanged.
double _normalized_tempo(double raw_tempo);

// ---- Local tempo sections --------------------------------------------------------------

struct LocalTempoSections {
    std::vector<double> values;   // window tempos in BPM, in the octave of the master tempo
    std::vector<double> centers;  // centre of each window in seconds; same length, never empty
    // How strongly each window beats at its tempo (see `_beat_strength`); same length, or empty
    // where nothing was measured (the fallback of no window).
    std::vector<double> strengths;

    bool operator==(const LocalTempoSections&) const = default;
};

// Tempo of every 30-second window (half overlap) of the tempo envelope `onset`, each
// brought into the octave nearest `master_bpm`. Windows that are too short, silent, without a
// beat (see BEATLESS_MAX_SHARE) or have no stable tempo are skipped; when none remains the result is ([master_bpm],
// [half the envelope duration]).
LocalTempoSections _local_tempo_sections(std::span<const float> onset, int sr, double master_bpm);

// A side of at most this many section windows lies at an end of the track: an intro or a fade of up
// to 45 s (two windows) and the window that straddles its end, 60 s at most.
inline constexpr std::size_t TRANSITION_EDGE_WINDOWS = 3;

// Beat evidence of a stretch at `bpm`: the excess autocorrelation of the envelope at its first four
// beats, per envelope value (0 for a stretch too short for them). An intro of sparse percussion or
// a fade whose onsets sink into a held pad has less of it than the drummed body of the track.
double _beat_strength(std::span<const float> stretch, int sr, double bpm);

// Level of a stretch's strongest onsets: the 99th percentile of its envelope values (0 for an
// empty stretch). Drums put it far above what pads and held notes reach.
double _onset_peak_level(std::span<const float> onset);

// A stretch whose strongest onsets stay under this share of the level of the track's most
// drummed stretch has no beat of its own (a pad-only intro, a breakdown without drums): it takes
// no tempo and makes no transition. On generated tracks a pad-only window reaches 0.023 of the
// drummed ones, a window half pad and half drums 0.46; every window of the regression clips
// 0.72 or more.
inline constexpr double BEATLESS_MAX_SHARE = 0.1;

// Of value * 0.5, value and value * 2 (only those within 55..220 BPM), the one nearest
// to `reference` on a log2 scale; ties go to the earlier candidate. Empty when no
// candidate lies in 55..220 (values below 27.5, above 440 or not a number).
std::optional<double> _tempo_harmonic_nearest(double value, double reference);

// ---- Transition and beat-grid evidence -------------------------------------------------

struct TempoTransition {
    double first = 0.0;   // tempo before the change, BPM
    double second = 0.0;  // tempo after the change, BPM
    double at = 0.0;      // time of the change, seconds from the start

    bool operator==(const TempoTransition&) const = default;
};

// A single lasting tempo change in the section tempos, if there is one. `values`, `centers` and
// `strengths` as returned by `_local_tempo_sections` (equal lengths; `strengths` may be empty).
// A change is one the music makes: a split whose shorter side holds only the first or the last
// windows (an intro, a fade) and beats more weakly in each of them than in any window of the rest,
// at a tempo less than one autocorrelation lag from the rest's, is not one: such windows read the
// same tempo less precisely.
std::optional<TempoTransition> _tempo_transition(std::span<const double> values, std::span<const double> centers,
                                                 std::span<const double> strengths = {});

// The split `_tempo_transition` takes: the number of section tempos before the change.
std::optional<std::size_t> _tempo_transition_split(std::span<const double> values,
                                                   std::span<const double> strengths = {});

// ---- One onset lattice -----------------------------------------------------------------

// How well a stretch of the tempo envelope carries the pulse of `other_bpm`, in the octave
// (x0.5, x1, x2) where it does best: the weakest excess autocorrelation at that pulse's first four
// multiples, against the mean excess of the stretch's own bar of four at `own_bpm`. Music on one
// grid meets the other reading's pulse at every multiple (0.3 to 1); a real change of tempo
// leaves a pulse whose multiples fall between the stretch's onsets, and the weakest of them shows
// no periodicity (0 or below). Minus infinity when the stretch is too short or has no bar of its own.
double _lattice_carry(std::span<const float> stretch, int sr, double own_bpm, double other_bpm);

// Section tempos after the lattice check, and whether its evidence lay within its margins.
struct LatticeSections {
    LocalTempoSections sections;
    bool doubtful = false;
    // The tempo the rest of the track plays, where the master tempo had read a levelled edge's
    // grouping; the sections are then in its octave.
    std::optional<TempoReading> master;

    bool operator==(const LatticeSections&) const = default;
};

// A split of the section tempos (as `_tempo_transition` takes it) whose two sides stand within a
// small margin of 2/3, 3/4, 4/3 or 3/2 of each other is a tempo change only where the sides lie on
// different onset lattices or beat differently on one. Where each side's envelope carries the other
// side's pulse and the low band (`low_onset`, the kicks; see `_beat_on_lattice`) of the side farther
// from `master_bpm` keeps to the other side's beat, that side's windows are read at the other side's
// level (multiplied by the ratio), so that no transition remains between them; where either
// evidence lies within its margins, or no low band of the envelope's length is given, the sections
// stand and the result is doubtful. An edge side (at most TRANSITION_EDGE_WINDOWS windows, the other
// side longer) whose low band beats far more weakly than the body's has no kick or bass to tell a
// beat: it is read at the body's level whatever its lattice, doubtful unless the kick rule above
// levels it too. So is an edge whose low band lies within the margins of that test, whose onsets
// keep to the body's sixteenths as closely as the body's own (see `_sixteenth_lattice_share`) and
// whose low band beats at every note of its figure, as stabs spill there and a kick under hats does
// not: a grouping in threes of the body's beat, not a part with a beat of its own. Where
// `master_bpm` read such an edge's grouping, `master` is the body's own reading and all sections
// are brought into its octave. A lone first or last window at such a ratio of the rest, which reads
// one tempo, is read at the rest's level on the same evidence (it makes no split, but would widen
// the range). Other splits, and sections without a split, are returned unchanged.
LatticeSections _one_lattice_sections(std::span<const float> onset, int sr, const LocalTempoSections& sections,
                                      double master_bpm, std::span<const float> low_onset = {});

// How well the low band's onsets of a stretch (`low_stretch`, the low-band envelope) keep to the
// beat of `other_bpm` against its own beat at `own_bpm`: the mean excess autocorrelation at the
// first four multiples of the other beat's period over that at the own beat's. Plus infinity where
// only the other beat carries them, minus infinity where neither does or the stretch is too short.
double _beat_on_lattice(std::span<const float> low_stretch, int sr, double own_bpm, double other_bpm);

// How closely a stretch of the tempo envelope keeps to the sixteenths of `bpm` (folded into 70..180 BPM
// by octaves): the share of its periodicity (the positive excess autocorrelation over the lags of a bar
// of four beats) that lies within a quarter of a sixteenth of a multiple of the sixteenth. Onsets on
// that lattice give nearly 1, onsets on a grid of their own between its points about 0.5; 0 for a
// stretch without periodicity.
double _sixteenth_lattice_share(std::span<const float> stretch, int sr, double bpm);

struct BeatGridEvidence {
    double confidence = 0.15;             // 0.15..0.99
    std::string meter = METER_UNCERTAIN;  // METER_FOUR_FOUR, METER_THREE_FOUR or METER_UNCERTAIN

    bool operator==(const BeatGridEvidence&) const = default;
};

// Beat-grid evidence of the tempo envelope at `bpm`: tracks beats at that fixed tempo
// (no trimming of weak edge beats) and rates their regularity and number. A tempo that is
// not finite and positive is never handed to the tracker: it gives the degenerate result.
BeatGridEvidence _beatgrid_evidence(std::span<const float> onset, int sr, double bpm);

// Accent scores of a bar of three and of a bar of four beats over the envelope values at `beats`
// (frames; those outside the envelope are ignored): how far the strongest beat of the bar stands
// above the others, against the mean accent. Both 0 without beats. The meter is read from them.
struct MeterAccents {
    double three = 0.0;
    double four = 0.0;

    bool operator==(const MeterAccents&) const = default;
};
MeterAccents _meter_accents(std::span<const std::int64_t> beats, std::span<const float> onset);

// The rating part of `_beatgrid_evidence`, from beat positions (envelope frames) already
// tracked. Beats outside 0..onset.size()-1 are ignored.
BeatGridEvidence _beatgrid_from_beats(std::span<const std::int64_t> beats, std::span<const float> onset, int sr,
                                      double bpm);

// ---- Tempo grid analysis ---------------------------------------------------------------

// All tempo facts of one track. Nothing is rounded except the numbers inside `note`.
struct TempoAnalysis {
    double bpm = 0.0;                     // master tempo after the agreement blend
    std::string bpm_type;                 // "Straight", "Dynamic" or "Transition"
    double minimum = 0.0;                 // lowest section tempo
    double maximum = 0.0;                 // highest section tempo
    double grid_confidence = 0.15;        // 0.15..0.99
    std::string time_signature;           // "4/4", "3/4" or METER_UNCERTAIN
    std::optional<double> transition_at;  // seconds; only for "Transition"
    std::string note;                     // display line for the tempo tooltip
    std::vector<double> local_bpms;       // section tempos in time order, at least one

    bool operator==(const TempoAnalysis&) const = default;
};

// The envelope's autocorrelation beyond chance: r[k] minus what an envelope of the same
// mean with no periodicity would give at lag k. Read at a fractional lag as the sum over
// the two integer lags around it: onsets a fractional period apart lie one or the other
// of those two lags apart, so a narrow onset's energy splits between them. Shared by the
// tempo estimate's checks and the lattice check of the sections.
class ExcessAutocorrelation {
public:
    // Up to lag `reach` (and the one after it) for the bar means, up to `far_reach` for single
    // lags, as far as the envelope reaches (in frames). An empty envelope reads nothing.
    ExcessAutocorrelation(std::span<const float> o, double reach, double far_reach);

    // Mean excess at the multiples first, first + step, ... of `period` (frames) up to `count` of
    // them, as far as `reach` goes; nullopt when it reaches none.
    std::optional<double> mean_at(double period, int first, int step, int count) const;

    // Excess at one fractional lag (frames), as far as `far_reach` goes.
    std::optional<double> at(double lag) const;

private:
    double excess(std::size_t k) const { return r_[k] - mean_ * mean_ * static_cast<double>(n_ - k); }

    std::size_t n_;
    std::size_t near_ = 0;
    std::vector<double> r_;
    double mean_ = 0.0;
};

// Tempo grid analysis of the tempo envelope `onset` (256-sample hop) at `sr` Hz, with the low-band
// envelope `low_onset` of the same track for the lattice check (see `_one_lattice_sections`), whose
// reading of the rest of the track replaces the master tempo where that read a kickless intro's
// grouping.
// Throws errors::ValueError(NO_STABLE_TEMPO_MESSAGE) when the master tempo has no stable peak.
TempoAnalysis analyze_tempo_grid(std::span<const float> onset, int sr, std::span<const float> low_onset = {});

// Median and median absolute deviation of the section tempos, and the master tempo after
// the agreement blend (0.65 master + 0.35 median when at least two sections agree within
// 1.5 BPM of the master and their deviation is at most 0.5 BPM). Where many sections agree
// closely and the master, within those 1.5 BPM, stands apart from all that agreement (see
// SECTIONS_AGREE_MAX_SHARE), the sections' median is the tempo.
struct TempoAgreement {
    double bpm = 0.0;
    double median = 0.0;
    double mad = 0.0;
};
TempoAgreement _tempo_agreement(double master, std::span<const double> local_values);

// A doubtful master tempo (see TempoReading) keeps this share of the grid confidence its beats and
// sections give: a 0.99 becomes 0.69, where 264 of the regression clips' 315 other readings show
// 0.9 or more and 15 less than 0.69, so that a reading the estimate could not settle never shows
// as a sure grid.
inline constexpr double DOUBTFUL_GRID_SHARE = 0.7;

// The remaining steps of `analyze_tempo_grid`: transition, grid confidence, tempo type and
// note, from the blended tempo, the sections and the beat evidence at the blended tempo; a
// `doubtful` master tempo or lattice check (see `_one_lattice_sections`) lowers the grid confidence.
TempoAnalysis _tempo_analysis_record(const TempoAgreement& agreement, const LocalTempoSections& sections,
                                     const BeatGridEvidence& beats, bool doubtful = false);

}  // namespace analyzer
