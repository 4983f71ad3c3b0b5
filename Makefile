# KESOL: set-up, build, tests, demo and checks. Every target does its own set-up.
R      ?= R
RSCRIPT?= Rscript
LIB    := $(CURDIR)/.lib
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
# Extra flags for R CMD check (CI passes --no-tests: it has run the suite already).
CHECK_ARGS ?=
SRC    := $(wildcard src/*.cpp src/*.h src/Makevars inst/include/kesol/*.h) $(wildcard R/*.R man/*.Rd) DESCRIPTION NAMESPACE
DOCS   := $(patsubst vignettes/%.Rmd,inst/doc/%.html,$(wildcard vignettes/*.Rmd))

.PHONY: setup install test demo check doc bench clean

setup:
	@bash tools/setup.sh

# The package itself, without built vignettes: all that tests and the demo need.
$(LIB)/KESOL/DESCRIPTION: $(SRC)
	@mkdir -p $(LIB)
	@MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-test-load --preclean --library=$(LIB) . > $(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)
	@echo "installed KESOL into .lib"

# Vignettes are built with the installed package into inst/doc (not kept in
# git), and the package is installed again so that vignette() lists them.
inst/doc/%.html: vignettes/%.Rmd $(SRC) | $(LIB)/KESOL/DESCRIPTION
	@mkdir -p inst/doc
	@cp $< inst/doc/
	@cd inst/doc && $(RSCRIPT) --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); invisible(tools::buildVignette("$*.Rmd", tangle = TRUE, quiet = TRUE))' || (rm -f $@; exit 1)
	@echo "built vignette $*"

$(LIB)/.vignettes: $(DOCS)
	@MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-test-load --library=$(LIB) . > $(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)
	@touch $@
	@echo "installed KESOL with its vignettes into .lib"

install: setup $(LIB)/KESOL/DESCRIPTION $(LIB)/.vignettes

test: setup $(LIB)/KESOL/DESCRIPTION
	@KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla tools/run_tests.R

demo: setup $(LIB)/KESOL/DESCRIPTION
	@KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla inst/demo/demo.R

doc: setup $(LIB)/KESOL/DESCRIPTION
	@$(RSCRIPT) --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); roxygen2::roxygenise(load_code = roxygen2::load_installed)'

check: setup
	@rm -rf check && mkdir -p check
	@cd check && MAKEFLAGS=-j$(JOBS) $(R) CMD build .. && MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(CHECK_ARGS) KESOL_*.tar.gz

bench: setup $(LIB)/KESOL/DESCRIPTION
	@for f in bench/*.R; do echo "== $$f"; KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla $$f || exit 1; done

clean:
	rm -rf $(LIB) check inst/doc src/*.o src/*.so
