# KESOL: set-up, build, tests, demo and checks. Every target does its own set-up.
R      ?= R
RSCRIPT?= Rscript
LIB    := $(CURDIR)/.lib
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
SRC    := $(wildcard src/*.cpp src/*.h src/Makevars) $(wildcard R/*.R man/*.Rd) DESCRIPTION NAMESPACE

.PHONY: setup install test demo check doc bench clean

setup:
	@bash tools/setup.sh

$(LIB)/KESOL/DESCRIPTION: $(SRC)
	@mkdir -p $(LIB)
	@MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-test-load --preclean --library=$(LIB) . > $(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)
	@echo "installed KESOL into .lib"

install: setup $(LIB)/KESOL/DESCRIPTION

test: install
	@KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla tools/run_tests.R

demo: install
	@KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla inst/demo/demo.R

doc: install
	@$(RSCRIPT) --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); roxygen2::roxygenise(load_code = roxygen2::load_installed)'

check: setup
	@rm -rf check && mkdir -p check
	@cd check && MAKEFLAGS=-j$(JOBS) $(R) CMD build .. && MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual KESOL_*.tar.gz

bench: install
	@for f in bench/*.R; do echo "== $$f"; KESOL_LIB=$(LIB) $(RSCRIPT) --vanilla $$f || exit 1; done

clean:
	rm -rf $(LIB) check src/*.o src/*.so
