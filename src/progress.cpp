// Progress reporting (placeholder: no output yet).
#include "progress.h"

namespace kesol {

std::function<void(int)> progress_tick(int total, bool show) {
  (void)total;
  (void)show;
  return {};
}

}  // namespace kesol
