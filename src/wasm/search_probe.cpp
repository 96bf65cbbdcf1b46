// The search of tune on the loop metrics, without threads or files, for
// the cross-build comparison: the same candidates, values and scores under
// Node.js (WebAssembly) as natively (tests/cross/run_all.sh).
//
//   search_probe      one line a candidate: its number, KP, KD, whether
//                     feasible, its value (objective or violation), its
//                     slack, in shortest round-trip form; then the best.
//
// The problem: the limit-cycle axis in the plain law, KP=0.5:8 and
// KD=0.001:0.2:log on the lattice of --grid 5 --refine 3, the least
// settle_s with max_abs_A <= 3 and hunt_hz <= 0, 400 candidates. The
// scoring is tune's for one draw.
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/sim_state.h"
#include "io/text.h"
#include "study/metrics.h"
#include "study/search.h"

namespace {

using namespace servosim;

constexpr double kInf = std::numeric_limits<double>::infinity();

class Probe final : public SearchEvaluator {
 public:
  bool evaluate(int, std::int64_t first, const std::vector<std::vector<double>>& values,
                std::vector<Score>& scores) override {
    for (std::size_t k = 0; k < values.size(); ++k) {
      SimState s{};
      s.MODE = 0, s.OFS = 0.0, s.KF = 1000.0, s.RES = 0.02, s.MASS = 1.0, s.FR = 100.0;
      s.KP = values[k][0], s.KD = values[k][1], s.I0 = 0.0;
      s.Y[0] = 0.2, s.Y[1] = 0.0, s.DT = 0.0005, s.NSTEP = 1000, s.NOUT = 1;
      const Metrics m = measure_run(s, MetricsSettings{});
      const struct {
        double value, bound;
      } limits[2] = {{m.max_abs_A, 3.0}, {m.hunt_hz, 0.0}};
      double violation = has_value(m.settle_s) ? 0.0 : kInf;
      double slack = kInf;
      for (const auto& l : limits) {
        if (!has_value(l.value)) {
          violation = kInf;
          continue;
        }
        const double over = (l.value - l.bound) / (l.bound != 0.0 ? l.bound : 1.0);
        if (over > 0.0) violation = violation + over;
        slack = slack < 0.0 - over ? slack : 0.0 - over;
      }
      scores[k] = violation == 0.0 ? Score{true, m.settle_s, slack} : Score{false, violation};
      std::printf("%lld %s %s %d %s %s\n", static_cast<long long>(first) + static_cast<long long>(k),
                  real_text(values[k][0]).c_str(), real_text(values[k][1]).c_str(), scores[k].feasible ? 1 : 0,
                  real_text(scores[k].value).c_str(), real_text(scores[k].slack).c_str());
    }
    return true;
  }
};

}  // namespace

int main() {
  SearchSettings settings;
  settings.refine = 3;
  settings.budget = 400;
  Search search({{0.5, 8.0, false, false}, {0.001, 0.2, true, false}}, settings);
  Probe probe;
  const SearchResult r = search.run(probe);
  std::printf("best %lld %s %s\n", static_cast<long long>(r.best), real_text(r.best_values[0]).c_str(),
              real_text(r.best_values[1]).c_str());
  return 0;
}
