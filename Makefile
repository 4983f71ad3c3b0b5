# KESOL: set-up, build, tests, demo and checks. Every target does its own set-up.
R      ?= R
RSCRIPT?= Rscript
LIB    := $(CURDIR)/.lib
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
# Extra flags for R CMD check (CI passes --no-tests: it has run the suite already).
CHECK_ARGS ?=
SRC    := $(wildcard src/*.cpp src/*.h src/Makevars inst/include/kesol/*.h) $(wildcard R/*.R man/*.Rd) DESCRIPTION NAMESPACE
VIGNETTES := $(wildcard vignettes/*.Rmd)

.PHONY: setup setup-bench install test validate demo check doc bench clean

setup:
	@bash tools/setup.sh

# The package itself, without built vignettes: all that tests and the demo need.
$(LIB)/KESOL/DESCRIPTION: $(SRC)
	@mkdir -p $(LIB)
	@MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-test-load --preclean --library=$(LIB) . > $(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)
	@echo "installed KESOL into .lib"

# Vignettes: built with the installed package into inst/doc, installed by a
# second R CMD INSTALL (so that vignette() lists them), then removed from the
# source tree again, since R CMD build makes its own.
$(LIB)/.vignettes: $(VIGNETTES) $(SRC) | $(LIB)/KESOL/DESCRIPTION
	@rm -rf inst/doc && mkdir -p inst/doc && cp $(VIGNETTES) inst/doc/
	@cd inst/doc && $(RSCRIPT) --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); for (f in list.files(pattern = "[.]Rmd$$")) tools::buildVignette(f, tangle = TRUE, quiet = TRUE)' || (rm -rf inst/doc; exit 1)
	@MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-test-load --library=$(LIB) . > $(LIB)/install.log 2>&1 || (rm -rf inst/doc; cat $(LIB)/install.log; exit 1)
	@rm -rf inst/doc
	@touch $@
	@echo "installed KESOL with its vignettes into .lib"

install: setup $(LIB)/KESOL/DESCRIPTION $(LIB)/.vignettes

test: setup $(LIB)/KESOL/DESCRIPTION
	@KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla tools/run_tests.R

# Simulation-based calibration of the sampler, then the kernels' agreement with
# "classic" on every model and observation pattern (KESOL_VALIDATE_CORES, default 4).
validate: setup $(LIB)/KESOL/DESCRIPTION
	@KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla validate/run.R; s=$$?; KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla validate/agreement.R && exit $$s

# The demo also builds and installs the vignette, so that vignette() lists it.
demo: setup $(LIB)/KESOL/DESCRIPTION $(LIB)/.vignettes
	@KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla inst/demo/demo.R

doc: setup $(LIB)/KESOL/DESCRIPTION
	@$(RSCRIPT) --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); roxygen2::roxygenise(load_code = roxygen2::load_installed)'

check: setup
	@rm -rf check && mkdir -p check
	@cd check && MAKEFLAGS=-j$(JOBS) $(R) CMD build .. && MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(CHECK_ARGS) KESOL_*.tar.gz

# The set-up of the benchmarks also installs their peer packages.
setup-bench:
	@bash tools/setup.sh --bench

bench: setup-bench $(LIB)/KESOL/DESCRIPTION
	@for f in bench/*.R; do echo "== $$f"; KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla $$f || exit 1; done

clean:
	rm -rf $(LIB) check inst/doc src/*.o src/*.so
