# The compiled entry points and what the R functions know about the models.

# Number of drift parameters and diffusion form of each model.
kesol_models <- list(
  OU = list(p = 6L, sqrt_diffusion = FALSE),
  CIR = list(p = 6L, sqrt_diffusion = TRUE),
  FHN = list(p = 4L, sqrt_diffusion = FALSE),
  FHN5 = list(p = 5L, sqrt_diffusion = FALSE)
)

model_names <- names(kesol_models)

drift_count <- function(model) kesol_models[[model]]$p

param_names <- function(model) {
  c(paste0("theta", seq_len(drift_count(model))), "sigma1", "sigma2")
}

seed_warning <- "When called from R, the RNG seed has to be set at the R level via set.seed()"

# Calls an entry point. Its one-time note about seeds is not for users of the R
# functions, which take their draws from R's generator as set by set.seed().
call_entry <- function(entry, ...) {
  withCallingHandlers(
    .Call(entry, ..., PACKAGE = "KESOL"),
    warning = function(w) {
      if (grepl(seed_warning, conditionMessage(w), fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
    }
  )
}

# An engine failure seen from the R function that made the call.
engine_failure <- function(what, call) {
  function(e) {
    abort_kesol(
      sprintf("%s stopped with an error: %s", what, conditionMessage(e)),
      class = "kesol_error_engine", call = call, parent = e
    )
  }
}
