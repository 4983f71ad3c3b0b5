# What the R functions know about the drift models of the library.

# Number of drift parameters and diffusion form of each model.
kesol_models <- list(
  OU = list(p = 6L, sqrt_diffusion = FALSE),
  CIR = list(p = 6L, sqrt_diffusion = TRUE),
  FHN = list(p = 4L, sqrt_diffusion = FALSE),
  FHN5 = list(p = 5L, sqrt_diffusion = FALSE)
)

model_names <- names(kesol_models)

# A model is a built-in model's name or a drift of one's own made by
# drift_model() (see R/drift_model.R).
drift_count <- function(model) {
  if (is_user_model(model)) length(model$params) else kesol_models[[model]]$p
}

param_names <- function(model) {
  drift <- if (is_user_model(model)) model$params else paste0("theta", seq_len(drift_count(model)))
  c(drift, "sigma1", "sigma2")
}

sqrt_diffusion_of <- function(model) !is_user_model(model) && kesol_models[[model]]$sqrt_diffusion
