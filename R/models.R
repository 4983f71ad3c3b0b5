# What the R functions know about the drift models of the library.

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
