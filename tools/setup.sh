#!/usr/bin/env bash
# Installs what the package needs to build, test and run its demo, and skips
# whatever is already there. Debian's prebuilt r-cran-* packages when running
# as root on Debian; otherwise from the package repository that R is set up
# with (getOption("repos"), from R's site or user profile) into the user's
# library.
set -euo pipefail

# R packages needed (Debian package name = r-cran-<lowercase name>).
need_pkgs=(Rcpp RcppArmadillo testthat callr R6 roxygen2 coda cli posterior)
# Optional packages: the interface uses them when present (parallel chains,
# progress relay), and the vignette (knitr, rmarkdown, bayesplot).
opt_pkgs=(future future.apply progressr knitr rmarkdown bayesplot)
# Peer packages of the benchmarks only (`setup.sh --bench`, run by `make
# bench`): the particle MCMC that bench/bench_noise_pmcmc.R compares with.
# Neither the package, its tests nor CI need them.
bench_pkgs=(pomp)
with_bench=0
for arg in "$@"; do
  case "$arg" in
    --bench) with_bench=1 ;;
    *) echo "setup: unknown argument $arg (known: --bench)" >&2; exit 2 ;;
  esac
done

is_debian_root() { [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; }

apt_updated=0
apt_install() {
  if [ "$apt_updated" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

if ! command -v Rscript >/dev/null 2>&1; then
  if is_debian_root; then
    echo "setup: installing R (r-base-dev)"
    apt_install r-base-dev
  else
    echo "setup: R is not installed and cannot be installed here (need root on Debian)" >&2
    exit 1
  fi
fi

missing() {
  Rscript --vanilla -e 'args <- commandArgs(TRUE); cat(args[!vapply(args, requireNamespace, logical(1), quietly = TRUE)], sep = "\n")' "$@" 2>/dev/null
}

install_r_pkgs() {
  local miss
  miss=$(missing "$@")
  [ -z "$miss" ] && return 0
  echo "setup: installing R packages: $(echo $miss | tr '\n' ' ')"
  if is_debian_root; then
    local debs=()
    for p in $miss; do debs+=("r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"); done
    apt_install "${debs[@]}" || true
    if [ "$(echo ${debs[*]} | grep -c pandoc)" = 0 ] && printf '%s\n' $miss | grep -q rmarkdown; then
      apt_install pandoc || true
    fi
    miss=$(missing $miss)
  fi
  if [ -n "$miss" ]; then
    # Not --vanilla: the repository comes from R's own profiles.
    Rscript -e '
      repos <- getOption("repos")
      repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
      if (length(repos) == 0) {
        stop("no package repository is set in R, so the packages cannot be installed: ",
             paste(commandArgs(TRUE), collapse = ", "), ". Set one with options(repos = ...) ",
             "in R_PROFILE_USER or ~/.Rprofile, or install these packages yourself.", call. = FALSE)
      }
      lib <- Sys.getenv("R_LIBS_USER")
      dir.create(lib, recursive = TRUE, showWarnings = FALSE)
      .libPaths(c(lib, .libPaths()))
      install.packages(commandArgs(TRUE), lib = lib, repos = repos)' $miss
  fi
}

install_r_pkgs "${need_pkgs[@]}"
if ! command -v pandoc >/dev/null 2>&1 && is_debian_root; then apt_install pandoc || true; fi
install_r_pkgs "${opt_pkgs[@]}" || echo "setup: optional packages could not all be installed" >&2
if [ "$with_bench" = 1 ]; then
  install_r_pkgs "${bench_pkgs[@]}" || echo "setup: benchmark peer packages could not all be installed; their comparisons are skipped" >&2
fi

still=$(missing "${need_pkgs[@]}")
if [ -n "$still" ]; then
  echo "setup: could not install: $still" >&2
  exit 1
fi
