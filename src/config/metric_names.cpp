/*
 * Parses `eval_metric` texts into EvalMetric values and names them back. parse splits the text at
 * its first "@", finds the base in METRIC_NAMES, whose position gives the MetricKind, and passes
 * each kind that has parameters to its factory. The factory's record comes from the ParseContext
 * or from the suffix; every other kind goes to plain. The accessors and name() read the record
 * back through record_as, so each accessor may only be called on the kinds whose factory stores
 * that record.
 */
#include "config/metric_names.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "error/error.h"
#include "error/invariant.h"
#include "text/number.h"

namespace velmarind::metric {

namespace {

// Returns the stored T by reference into the record; asking for an alternative the kind does not
// store fails the invariant check instead of returning a default.
template <class T>
const T& record_as(const EvalMetric::Record& record) {
  const T* r = std::get_if<T>(&record);
  VELMARIND_CHECK(r != nullptr, "metric record of another kind");
  return *r;
}

bool is_ranking(MetricKind k) noexcept {
  return k == MetricKind::Ndcg || k == MetricKind::Map || k == MetricKind::Pre;
}

// The bases that accept an "@" suffix; parse refuses a suffix on any other base before looking the
// name up, so "rmse@3" and "foo@3" both get the no-suffix message.
bool takes_suffix(std::string_view base) noexcept {
  return base == "ndcg" || base == "map" || base == "pre" || base == "tweedie-nloglik";
}

// Every syntax error is reported under `eval_metric` with the whole text quoted, e.g. "`ndcg@0`:
// the `@k` cutoff must be a positive integer".
VelmarindError refused(std::string_view text, std::string_view why) {
  return invalid_parameter("eval_metric", "`" + std::string(text) + "`: " + std::string(why));
}

// A decimal floating-point number with an optional sign, digits with an
// optional fraction and an optional exponent; nothing else, no blanks.
std::optional<double> read_decimal(std::string_view s) {
  // One leading '+' is dropped because from_chars takes no plus sign; a second one, as in "++1.5",
  // is still refused, and an empty suffix yields none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double value = 0.0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value, std::chars_format::general);
  // The whole suffix must be consumed: "1.5x" yields none rather than 1.5.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool valid_variance_power(double p) noexcept {
  // Finiteness is tested on p itself, but both bounds are tested on its narrow_f32 value.
  const float narrowed = objective::narrow_f32(p);
  return std::isfinite(p) && narrowed >= 1.0f && narrowed < 2.0f;
}

}  // namespace

// The ten kinds listed need their own factory; asking for one here fails the check instead of
// making a metric with an empty record.
EvalMetric EvalMetric::plain(MetricKind kind) {
  switch (kind) {
    case MetricKind::Mphe:
    case MetricKind::TweedieNloglik:
    case MetricKind::Ndcg:
    case MetricKind::Map:
    case MetricKind::Pre:
    case MetricKind::Quantile:
    case MetricKind::Expectile:
    case MetricKind::AftNloglik:
    case MetricKind::Nll:
    case MetricKind::Crps: VELMARIND_CHECK(false, "metric kind needs parameters"); break;
    default: break;
  }
  return EvalMetric(kind, std::monostate{});
}

EvalMetric EvalMetric::mphe(objective::PseudoHuber slope) { return EvalMetric(MetricKind::Mphe, slope); }
EvalMetric EvalMetric::tweedie(double rho) { return EvalMetric(MetricKind::TweedieNloglik, TweedieRho{rho}); }
EvalMetric EvalMetric::ranking(MetricKind kind, std::uint64_t k) {
  VELMARIND_CHECK(is_ranking(kind), "not a ranking metric");
  return EvalMetric(kind, RankCutoff{k});
}
EvalMetric EvalMetric::quantile(objective::Quantiles levels) {
  return EvalMetric(MetricKind::Quantile, std::move(levels));
}
EvalMetric EvalMetric::expectile(objective::Expectiles levels) {
  return EvalMetric(MetricKind::Expectile, std::move(levels));
}
EvalMetric EvalMetric::aft_nloglik(objective::Aft aft) { return EvalMetric(MetricKind::AftNloglik, aft); }
EvalMetric EvalMetric::distributional(MetricKind kind, objective::DistFamily family) {
  VELMARIND_CHECK(kind == MetricKind::Nll || kind == MetricKind::Crps, "not a distributional metric");
  return EvalMetric(kind, family);
}

const objective::PseudoHuber& EvalMetric::huber() const { return record_as<objective::PseudoHuber>(record_); }
double EvalMetric::rho() const { return record_as<TweedieRho>(record_).rho; }
std::uint64_t EvalMetric::cutoff() const { return record_as<RankCutoff>(record_).k; }
const objective::Quantiles& EvalMetric::quantiles() const { return record_as<objective::Quantiles>(record_); }
const objective::Expectiles& EvalMetric::expectiles() const { return record_as<objective::Expectiles>(record_); }
const objective::Aft& EvalMetric::aft() const { return record_as<objective::Aft>(record_); }
objective::DistFamily EvalMetric::family() const { return record_as<objective::DistFamily>(record_); }

std::string EvalMetric::name() const {
  const std::string base(METRIC_NAMES[static_cast<std::size_t>(kind_)]);
  if (kind_ == MetricKind::TweedieNloglik) return tweedie_name(rho());
  // A ranking metric adds "@k" only for a nonzero cutoff, so one without a cutoff keeps its plain
  // table name.
  if (is_ranking(kind_) && cutoff() != 0) return base + "@" + std::to_string(cutoff());
  return base;
}

// "%.5e" keeps six significant digits and strtod reads them back: rho 1.2345678 prints as
// "1.23457e+00" and 1.23457 goes to format_f64. If the printed text does not parse completely, the
// unrounded rho is used.
std::string tweedie_name(double rho) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5e", rho);
  char* end = nullptr;
  double rounded = std::strtod(buf, &end);
  if (end == buf || *end != '\0') rounded = rho;
  return "tweedie-nloglik@" + text::format_f64(rounded);
}

std::optional<std::uint64_t> rank_cutoff(std::string_view text, std::optional<std::string_view> suffix) {
  if (!suffix) return std::nullopt;
  const std::string_view s = *suffix;
  if (s.empty()) throw refused(text, "the `@k` cutoff must be a positive integer");
  // Tested before the digit check so "ndcg@10-" gets its own message instead of the generic cutoff
  // one.
  if (s.back() == '-') {
    throw refused(text, "the `-` variants of the ranking metrics are not implemented");
  }
  std::uint64_t k = 0;
  // Only digits pass, so signs and blanks are refused; leading zeros are fine, "ndcg@007" gives 7.
  for (char c : s) {
    if (c < '0' || c > '9') throw refused(text, "the `@k` cutoff must be a positive integer");
  }
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, k, 10);
  // An overflowing value makes from_chars fail and 0 is refused too, so a returned cutoff is at
  // least 1; no cutoff means no suffix.
  if (ec != std::errc() || ptr != end || k == 0) {
    throw refused(text, "the `@k` cutoff must be a positive integer");
  }
  return k;
}

EvalMetric parse(std::string_view text, const ParseContext& context) {
  std::string_view base = text;
  std::optional<std::string_view> suffix;
  // Splits at the first '@' only: in "ndcg@1@2" the suffix is "1@2", which fails the digit check.
  if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
    base = text.substr(0, at);
    suffix = text.substr(at + 1);
  }
  if (suffix && !takes_suffix(base)) {
    throw refused(text, "`" + std::string(base) + "` takes no `@` suffix");
  }
  std::size_t index = METRIC_NAMES.size();
  for (std::size_t i = 0; i < METRIC_NAMES.size(); ++i) {
    if (METRIC_NAMES[i] == base) {
      index = i;
      break;
    }
  }
  if (index == METRIC_NAMES.size()) {
    throw VelmarindError::unknown_name("metric", std::string(text), std::nullopt);
  }
  // Relies on METRIC_NAMES listing the names in MetricKind order.
  const auto kind = static_cast<MetricKind>(index);
  switch (kind) {
    // Errors thrown by the record factories pass through unchanged.
    case MetricKind::Mphe: return EvalMetric::mphe(objective::PseudoHuber::make(context.huber_slope));
    case MetricKind::Quantile: return EvalMetric::quantile(objective::Quantiles::make(context.quantile_alpha));
    case MetricKind::Expectile: return EvalMetric::expectile(objective::Expectiles::make(context.expectile_alpha));
    case MetricKind::AftNloglik:
      return EvalMetric::aft_nloglik(
          objective::Aft::make(context.aft_loss_distribution, context.aft_loss_distribution_scale));
    case MetricKind::Nll:
    case MetricKind::Crps:
      // Without a dist:* objective there is no family to score, so these metrics are refused
      // rather than defaulted.
      if (!context.family) {
        throw invalid_parameter("eval_metric", "`" + std::string(text) +
                                                   "` scores predicted distributions and needs a `dist:*` "
                                                   "objective");
      }
      return EvalMetric::distributional(kind, *context.family);
    case MetricKind::Ndcg:
    case MetricKind::Map:
    case MetricKind::Pre: return EvalMetric::ranking(kind, rank_cutoff(text, suffix).value_or(0));
    case MetricKind::TweedieNloglik: {
      // Without a suffix the variance power is 1.5; "tweedie-nloglik@" has an empty suffix, which
      // read_decimal rejects, so it is refused.
      if (!suffix) return EvalMetric::tweedie(1.5);
      const std::optional<double> rho = read_decimal(*suffix);
      if (!rho || !valid_variance_power(*rho)) {
        throw refused(text, "the variance power `@rho` must be in [1, 2)");
      }
      return EvalMetric::tweedie(*rho);
    }
    default: return EvalMetric::plain(kind);
  }
}

}  // namespace velmarind::metric
