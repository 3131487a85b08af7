# gaptimes developer targets. BUILD names the folder for the installed
# library and build products (default build/); R and RSCRIPT the R used.
BUILD ?= build
R ?= R
RSCRIPT ?= Rscript
export BUILD R RSCRIPT

.PHONY: test demo install check site fuzz valgrind tsan bench clean validate validate-covariate

test:
	@bash scripts/test.sh

install:
	@bash scripts/install.sh

demo: install
	@$(RSCRIPT) scripts/demo.R "$(BUILD)/lib"

check:
	@bash scripts/check.sh

bench:
	@bash scripts/bench.sh

# The pkgdown website, into $(BUILD)/site, checked in headless Chromium
# (screenshots in $(BUILD)/site-check).
site:
	@bash scripts/site.sh
# Simulation study against an exact truth (validation/): QUICK=1 for a run
# of a few minutes, CORES processes (default 4); writes validation/results/,
# then the figures that the documentation quotes (validation/figures.R).
validate: install
	@QUICK="$(QUICK)" CORES="$(CORES)" $(RSCRIPT) validation/run.R "$(BUILD)/lib"
	@QUICK="$(QUICK)" CORES="$(CORES)" $(RSCRIPT) validation/kgap.R "$(BUILD)/lib"
	@QUICK="$(QUICK)" CORES="$(CORES)" $(RSCRIPT) validation/recheck.R "$(BUILD)/lib"
	@$(RSCRIPT) validation/figures.R
	@QUICK="$(QUICK)" CORES="$(CORES)" $(RSCRIPT) validation/covariate.R "$(BUILD)/lib"

# The study of the estimates given a covariate alone (validation/covariate.R).
validate-covariate: install
	@QUICK="$(QUICK)" CORES="$(CORES)" $(RSCRIPT) validation/covariate.R "$(BUILD)/lib"

clean:
	rm -rf "$(BUILD)" gaptimes.Rcheck gaptimes_*.tar.gz

# Sanitizer and memcheck runs (not part of make test): fuzz for FUZZ_SECONDS
# (default 60, FUZZ_JOBS processes), 8-thread ThreadSanitizer check, and the
# testthat suite under valgrind against $(BUILD)/lib.
fuzz:
	@bash scripts/fuzz.sh

tsan:
	@bash scripts/tsan.sh

valgrind:
	@bash scripts/valgrind.sh
