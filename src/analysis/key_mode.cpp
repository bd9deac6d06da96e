/*
 * Weighs minor against major for one Camelot number by gathering five (minor, major) pairs and
 * putting them to a weighted vote. The bass picks the bar phase first, because the bars cut at
 * that phase supply the downbeat, cadence, section and triad pairs; the profile pair comes from
 * the caller. A major result then goes through a second vote with flatter weights, which can turn
 * it to minor. The consensus of cadence, triad and profile never alters the numbers; it just flags
 * a result that points the other way.
 */
#include "analysis/key_mode.h"

#include <algorithm>
#include <cmath>

#include "analysis/analyzer_constants.h"
#include "base/numeric.h"

namespace analyzer {

namespace {

// A total weight at or below this counts as no vote, which keeps the division in
// _weighted_pair_vote away from zero.
constexpr double SUM_FLOOR = 1e-12;
// Eight-bar section votes: the downbeat bass counts a little more than the tonic triads.
constexpr double SECTION_BASS_SHARE = 0.55, SECTION_TRIAD_SHARE = 0.45;
// An evenly split section still counts 0.35, and a fully one-sided one reaches 1.0.
constexpr double SECTION_WEIGHT_BASE = 0.35, SECTION_WEIGHT_SPREAD = 0.65;
constexpr double CONSENSUS_MIN_VALUE = 0.53, CONSENSUS_MIN_MEAN = 0.59;
constexpr double RESCUE_MIN_PROFILE_MINOR = 0.3, RESCUE_MIN_MARGIN = 0.01;
// These weights sum to 1, as the main ones do, but the downbeat falls from 0.65 to 0.25, so the
// other four together can overrule it.
constexpr double RESCUE_DOWNBEAT = 0.25, RESCUE_CADENCE = 0.2, RESCUE_SECTION = 0.15, RESCUE_TRIAD = 0.2,
                 RESCUE_PROFILE = 0.2;
// Main vote: the downbeat bass dominates, the eight-bar sections come next.
constexpr double VOTE_DOWNBEAT = 0.65, VOTE_CADENCE = 0.07, VOTE_SECTION = 0.2, VOTE_TRIAD = 0.04,
                 VOTE_PROFILE = 0.04;
// Having no bars rates below having even one: a single bar is lifted to 0.35, while 0.25 stands
// for no bars at all.
constexpr double RELIABILITY_NO_BARS = 0.25, RELIABILITY_FULL_BARS = 12.0, RELIABILITY_MIN = 0.35,
                 RELIABILITY_MAX = 1.0;

// The root is used directly as an index, so it must already be a pitch class from 0 to 11.
double bass_at(const BarObservation& o, int root)
{
    return o.bass[root];
}

ordered::OrderedJson pair_json(const EvidencePair& p)
{
    return ordered::OrderedJson::array({p.first, p.second});
}

}  // namespace

// Each section is reduced to probabilities before it is added, so strong bass in one passage
// cannot swamp the rest through sheer size. No observations give (0, 0).
EvidencePair _section_mode_scores(const std::vector<BarObservation>& observations, int minor_root, int major_root)
{
    double minor_total = 0.0, major_total = 0.0;
    // The last section may be shorter than the others, yet it gets its weight by the same formula
    // as a full one.
    for (std::size_t begin = 0; begin < observations.size(); begin += MODE_SECTION_BARS) {
        const std::size_t end = std::min(observations.size(), begin + MODE_SECTION_BARS);
        double minor_raw = 0.0, major_raw = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            const BarObservation& o = observations[i];
            minor_raw += SECTION_BASS_SHARE * bass_at(o, minor_root);
            major_raw += SECTION_BASS_SHARE * bass_at(o, major_root);
            // Root and mode must both match: a major chord on the minor root adds nothing here,
            // though its bass still counts above.
            if (o.root == minor_root && o.mode == "minor") minor_raw += SECTION_TRIAD_SHARE * o.clarity;
            if (o.root == major_root && o.mode == "major") major_raw += SECTION_TRIAD_SHARE * o.clarity;
        }
        const auto [pm, pj] = _pair_probabilities(minor_raw, major_raw);
        // A section at 0.8 to 0.2 weighs 0.35 + 0.65 * 0.6 = 0.74, so undecided sections pull less
        // on the totals.
        const double weight = SECTION_WEIGHT_BASE + SECTION_WEIGHT_SPREAD * std::abs(pm - pj);
        minor_total += weight * pm;
        major_total += weight * pj;
    }
    return {minor_total, major_total};
}

// Agreement measures how much weight leans to the stronger side, however slight each lean is. With
// the main weights, a downbeat leaning major against four minor pairs gives max(0.35, 0.65) =
// 0.65.
PairVote _weighted_pair_vote(const std::vector<VoteComponent>& components)
{
    double minor_total = 0.0, major_total = 0.0, minor_agree = 0.0, major_agree = 0.0, total = 0.0;
    for (const VoteComponent& c : components) {
        const auto [pm, pj] = _pair_probabilities(c.minor, c.major);
        minor_total += c.weight * pm;
        major_total += c.weight * pj;
        total += c.weight;
        // A tied component joins neither side but stays in the total, so it lowers the agreement.
        if (pm > pj) {
            minor_agree += c.weight;
        } else if (pj > pm) {
            major_agree += c.weight;
        }
    }
    if (total <= SUM_FLOOR) return {0.5, 0.5, 0.0};
    return {minor_total / total, major_total / total, std::max(minor_agree, major_agree) / total};
}

// The limits are absolute, so the pairs must be probabilities, not raw sums. When each pair sums
// to 1, both sides cannot pass at once, and the order of the two tests does not matter.
std::optional<EvidencePair> _resolution_consensus_vote(const EvidencePair& cadence, const EvidencePair& tonic_triad,
                                                       const EvidencePair& profile)
{
    const double minor_min = std::min({cadence.first, tonic_triad.first, profile.first});
    const double major_min = std::min({cadence.second, tonic_triad.second, profile.second});
    const double minor_mean = (cadence.first + tonic_triad.first + profile.first) / 3.0;
    const double major_mean = (cadence.second + tonic_triad.second + profile.second) / 3.0;
    if (minor_min >= CONSENSUS_MIN_VALUE && minor_mean >= CONSENSUS_MIN_MEAN) return EvidencePair{minor_mean, major_mean};
    if (major_min >= CONSENSUS_MIN_VALUE && major_mean >= CONSENSUS_MIN_MEAN) return EvidencePair{minor_mean, major_mean};
    return std::nullopt;
}

// Works in one direction: a minor or tied primary comes back unchanged. Suppose the downbeat is
// (0.3, 0.7), the other four are (0.6, 0.4), and conversion leaves them as they are. The main vote
// gives minor 0.405, but this one gives 0.525 against 0.475, so the result turns minor.
RescueResult _harmonic_minor_rescue(const EvidencePair& primary, const EvidencePair& downbeat,
                                    const EvidencePair& cadence, const EvidencePair& section,
                                    const EvidencePair& triad, const EvidencePair& profile)
{
    const auto [minor, major] = primary;
    if (minor >= major) return {minor, major, 0.0, false};
    const PairVote revote = _weighted_pair_vote({{RESCUE_DOWNBEAT, downbeat.first, downbeat.second},
                                                 {RESCUE_CADENCE, cadence.first, cadence.second},
                                                 {RESCUE_SECTION, section.first, section.second},
                                                 {RESCUE_TRIAD, triad.first, triad.second},
                                                 {RESCUE_PROFILE, profile.first, profile.second}});
    // The profile acts as a veto: with a minor share under 0.3 the result stays major, whatever
    // the margin of the second vote.
    if (profile.first >= RESCUE_MIN_PROFILE_MINOR && revote.minor - revote.major >= RESCUE_MIN_MARGIN) {
        return {revote.minor, revote.major, revote.agreement, true};
    }
    return {minor, major, 0.0, false};
}

RelativeModeEvidence _relative_mode_evidence(const ChromaMatrix& chroma, const ChromaMatrix& bass_chroma,
                                             std::span<const std::int64_t> beat_frames, int minor_root,
                                             int major_root, const EvidencePair& profile_scores,
                                             ordered::OrderedJson* diagnostics)
{
    // The phase has to be settled before the bars are built, since it decides which beats are
    // grouped into a bar.
    const BeatVectors bass_vectors = _beat_vectors(bass_chroma, beat_frames);
    const int phase = _select_downbeat_phase(bass_vectors, minor_root, major_root);
    const std::vector<BarObservation> observations = _bar_observations(chroma, bass_chroma, beat_frames, phase);

    // Pairs left at (0, 0) mean that no evidence was found for either side.
    EvidencePair downbeat{0.0, 0.0}, cadence{0.0, 0.0}, section{0.0, 0.0}, triad{0.0, 0.0};
    double reliability = RELIABILITY_NO_BARS;
    if (!observations.empty()) {
        for (const BarObservation& o : observations) {
            downbeat.first += bass_at(o, minor_root);
            downbeat.second += bass_at(o, major_root);
            if (o.root == minor_root && o.mode == "minor") triad.first += o.clarity;
            if (o.root == major_root && o.mode == "major") triad.second += o.clarity;
        }
        const std::vector<BarChord> chords = bar_chords(observations);
        cadence = {_cadence_score(chords, minor_root, "minor"), _cadence_score(chords, major_root, "major")};
        section = _section_mode_scores(observations, minor_root, major_root);
        // Grows with the number of bars: 3 bars give 0.25, raised to 0.35; 6 give 0.5; 12 or more
        // give 1.0.
        reliability = numeric::clip(static_cast<double>(observations.size()) / RELIABILITY_FULL_BARS,
                                    RELIABILITY_MIN, RELIABILITY_MAX);
    } else if (bass_chroma.frames > 0) {
        // With no bars, the mean bass over all frames stands in for the downbeat, the other three
        // bar pairs stay at zero and the reliability remains 0.25.
        const PitchVector bass_mean = bass_chroma.mean_columns(0, bass_chroma.frames);
        downbeat = {bass_mean[minor_root], bass_mean[major_root]};
    }
    const EvidencePair& profile = profile_scores;

    // The consensus, the rescue and the diagnostics take these converted pairs. The main vote
    // takes the raw ones, because _weighted_pair_vote does its own conversion.
    const EvidencePair p_downbeat = _pair_probabilities(downbeat.first, downbeat.second);
    const EvidencePair p_cadence = _pair_probabilities(cadence.first, cadence.second);
    const EvidencePair p_section = _pair_probabilities(section.first, section.second);
    const EvidencePair p_triad = _pair_probabilities(triad.first, triad.second);
    const EvidencePair p_profile = _pair_probabilities(profile.first, profile.second);

    const std::vector<VoteComponent> components{{VOTE_DOWNBEAT, downbeat.first, downbeat.second},
                                                {VOTE_CADENCE, cadence.first, cadence.second},
                                                {VOTE_SECTION, section.first, section.second},
                                                {VOTE_TRIAD, triad.first, triad.second},
                                                {VOTE_PROFILE, profile.first, profile.second}};
    // Downbeat and section are left out, so this is a second opinion from the three lightest
    // components of the main vote.
    const std::optional<EvidencePair> consensus = _resolution_consensus_vote(p_cadence, p_triad, p_profile);
    const PairVote vote = _weighted_pair_vote(components);
    const RescueResult rescue =
        _harmonic_minor_rescue({vote.minor, vote.major}, p_downbeat, p_cadence, p_section, p_triad, p_profile);

    RelativeModeEvidence result;
    result.minor_evidence = rescue.minor;
    result.major_evidence = rescue.major;
    // The rescue reports an agreement of 0 when it does not apply, so the main vote's value must
    // be used then.
    result.agreement = rescue.rescued ? rescue.agreement : vote.agreement;
    result.reliability = reliability;
    // Compared with the result after the rescue, so a rescue can remove a conflict or create one.
    // Ties count as minor on both sides of the comparison.
    result.resolution_conflict =
        consensus.has_value() &&
        ((consensus->first >= consensus->second) != (result.minor_evidence >= result.major_evidence));

    // Records the converted pairs rather than the raw sums; other keys already in the object are
    // left alone.
    if (diagnostics != nullptr) {
        ordered::OrderedJson& d = *diagnostics;
        d["downbeat"] = pair_json(p_downbeat);
        d["cadence"] = pair_json(p_cadence);
        d["section"] = pair_json(p_section);
        d["triad"] = pair_json(p_triad);
        d["profile"] = pair_json(p_profile);
        d["resolution_consensus"] = consensus ? pair_json(*consensus) : ordered::OrderedJson(nullptr);
        d["resolution_consensus_active"] = consensus.has_value();
        d["harmonic_minor_rescue"] = rescue.rescued;
        d["resolution_conflict"] = result.resolution_conflict;
        d["phase"] = phase;
        d["bars"] = observations.size();
        d["agreement"] = result.agreement;
        d["reliability"] = result.reliability;
    }
    return result;
}

}  // namespace analyzer
