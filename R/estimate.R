#' Bayesian estimation of a two-dimensional diffusion
#'
#' Estimates the drift parameters \eqn{\theta_1, \dots, \theta_p} and the
#' diffusion coefficients `sigma1`, `sigma2` of a diffusion model from
#' observations, by Markov chain Monte Carlo with data augmentation: the
#' unobserved path between observations is imputed on a grid of
#' `steps_per_interval` steps per interval (or of steps at most `max_step`
#' long) and sampled along with the parameters. When only the first
#' coordinate is observed, the second one (the hidden coordinate) is imputed
#' at the observation times as well; so is every value given as `NA`.
#'
#' @section Data:
#' The observations may be taken at any increasing times, may miss either
#' coordinate at any time (`NA`; both at once is allowed, which gives the
#' posterior of the state at a time without data), and may form several
#' series, which share all parameters and each have their own path, hidden
#' values and start prior. Times given as `Date` are counted in days,
#' `POSIXct` date-times in seconds; the fit says which. A data frame with a
#' single coordinate column named `x2` observes `x2` and hides `x1`; columns
#' with other names are taken in order as `x1` and `x2` (columns named like
#' the coordinates of a [drift_model()] by those names), and their names
#' label the fit. The times must be in a column named `time`: a column of
#' dates or one named like times (`Time`, `date`, `t`) under another name is
#' an error that says so, and a first column that increases at every row
#' beside `spacing` gets a warning.
#'
#' All data are fitted by one sampler, which uses each interval's own length
#' and step, moves every hidden value like those of a hidden coordinate (the start
#' prior `hidden$mean`, `hidden$var` applying to whichever coordinate is
#' hidden at a series' first time), and sums the drift and diffusion updates
#' over series.
#'
#' @section Observations with error:
#' By default (`noise = NULL`) every observed value is the exact state of
#' the diffusion. Data recorded with measurement error (amplifier noise,
#' sampling error) fitted that way drive `sigma` up, since the noise adds
#' to the quadratic variation, and the drift towards zero. With `noise`, an
#' observed value \eqn{y} of a noisy coordinate k is taken as
#' \eqn{y = x + e}, \eqn{e \sim N(0, \tau_k^2)}{e ~ N(0, tau_k^2)}
#' independently, \eqn{x} the state at that time, which becomes unknown and
#' is sampled with the path:
#' \describe{
#'   \item{`c(x1 = 0.05)`}{known noise sds, named by coordinate; a coordinate
#'     not named (or given 0) is exact.}
#'   \item{`"estimate"`}{every observed coordinate is noisy, its sd a
#'     parameter `tau1`, `tau2` (only those of observed coordinates) with
#'     draws in `draws` beside `sigma1`, `sigma2`. Its prior is half-normal,
#'     \eqn{p(\tau) \propto \exp(-\tau^2 / (2 s^2))}{p(tau) ~ exp(-tau^2 / (2 s^2))},
#'     \eqn{\tau \ge 0}{tau >= 0}, proper and largest at 0, so that data with
#'     little or no error put `tau` near zero rather than being pushed away
#'     from exactness. The default scale \eqn{s} is the root mean square of
#'     the coordinate's increments between consecutive observations (an
#'     upper bound of \eqn{\sqrt 2 \tau}{sqrt(2) tau} whatever the
#'     diffusion); `prior = list(tau = s)` sets it (one number, or named
#'     `c(tau1 = , tau2 = )`). [prior_summary()] lists it.}
#' }
#' Reading `tau`: it is the sd of the measurement error in the data's units.
#' Compared with \eqn{\sigma_k \sqrt{\Delta}}{sigma_k sqrt(dt)}, the spread
#' of the diffusion over one observation interval, a `tau` far below it
#' says the data are as good as exact; one of its size or larger says the
#' error dominates the increments, and the drift is then learnt from the
#' slow movement of the data only. The posterior of `tau` for exact data
#' piles up at 0 with an upper tail set by how many observations there are
#' (see `bench/bench_noise_cost.R`).
#'
#' A known limit: with one coordinate hidden and the other's noise sd
#' estimated, the posterior can hold a second regime in which that
#' coordinate's `sigma` is near 0, so that it follows the hidden one almost
#' deterministically and the data's roughness is all noise. The sampler's
#' chains do not reach it. On simulated "FHN" data with x1 measured (sd
#' 0.05) and x2 hidden, an independent particle sampler
#' (`bench/bench_noise_reference.R`) put 80--90 % of the posterior at
#' `sigma1 < 0.25` under the default prior, and the chains stayed above
#' 0.14. Below a certain `sigma` the data are flat in it, so the regime's
#' mass comes from the lower tail of the prior of `log(sigma)`. A prior that
#' states how small `sigma` can plausibly be (`prior$diff_sd`) shrinks it
#' (to 9 % there under `log(sigma1) ~ N(0, 1)`); a known noise sd avoids it.
#'
#' The true states at the noisy values start at their measurements
#' (`hidden$init` gives the starting values of the values not observed
#' only) and are among the latent values: in
#' `latent` (named like hidden values, `x1[i]`), in [latent_summary()]
#' (its column `measured` is `TRUE` for them) and [kesol_draws]. Replicated
#' and predicted data ([simulate.kesol_fit()], [predict.kesol_fit()]) start
#' from those states and carry the fitted noise: each replication adds
#' noise of the known sd, or of its draw's `tau`, to every value of a noisy
#' coordinate.
#'
#' The moves: each state at a noisy value is proposed (in its time's point
#' move, with the other coordinate's hidden value there) from the product of
#' its Brownian-bridge law between its neighbours and the Gaussian density of
#' its measurement, and accepted by the path's likelihood ratio; a free
#' `tau` takes a slice step of its conditional given the states, then a
#' joint random walk on `log(sigma)` and `log(tau)` of its coordinate that
#' holds the standardized residuals \eqn{(y - x) / \tau} so that the states
#' follow `tau` (this keeps `tau` from sticking near 0, where the states are
#' pinned to the data); the pilot runs give the walk the shape of the
#' posterior's ridge between the two, along which the increments' spread
#' \eqn{\sigma^2 \Delta + 2 \tau^2}{sigma^2 dt + 2 tau^2} stays put. The centred
#' sigma moves hold the states fixed, the non-centred ones hold them on the
#' original scale, like the observed values. The collapsing kernel's moves
#' of a hidden coordinate run only for a coordinate with no measurement at
#' all (a coordinate hidden in one series but measured with error in another
#' is not moved by them), and the `"OU"` moves with the path integrated out
#' do not run with noise (their filter takes every value not observed
#' exactly as hidden). Noise is not available for `"CIR"`. An iteration
#' costs up to 1.5 times one of the same data fitted as exact (the most when
#' both coordinates are noisy, so that every state is sampled; see
#' `bench/bench_noise_cost.R`).
#'
#' @section Updates:
#' Each iteration updates, in this order: the imputed path, interval by
#' interval (a Metropolis-Hastings move whose Brownian-bridge proposal keeps a
#' share `path_corr` of the current path noise); the hidden coordinate at each
#' observation time (only when one coordinate is observed; proposals keep a
#' share `point_corr` of the current value); the drift parameters by
#' `drift_method`; and the diffusion coefficients by a random walk on their
#' logarithms.
#'
#' Kernels (`kernel`), the sets of moves made each iteration:
#' \describe{
#'   \item{`"collapse"`}{(the default) the interweaving kernel's moves and,
#'     when a coordinate is hidden at every time of some series, three moves
#'     of that coordinate made after the path moves, along directions its
#'     data barely see: a joint translation \eqn{x \to x + c} and a joint
#'     scaling \eqn{x \to a x} (its diffusion coefficient scaled by
#'     \eqn{a}) of all its values not observed, in every series, the imputed
#'     path following; and, when it is hidden everywhere, its sign flip
#'     \eqn{x \to -x}. They target the posterior with the drift parameters
#'     integrated out of their Gaussian conditional, and the drift is then
#'     drawn from that conditional: \eqn{c} and \eqn{\log a} are drawn
#'     exactly from their conditionals by slice sampling, the flip is
#'     accepted by Metropolis-Hastings. Under the shift of a hidden `x2`
#'     that `"FHN"` absorbs into `theta2` and `theta4`, and the shift,
#'     scaling and sign flip that `"OU"` absorbs, chains then move freely
#'     where the other kernels crawl (see `bench/bench_hidden.R`). The moves
#'     run for constant-diffusion models (`"OU"`, `"FHN"`, `"FHN5"`,
#'     [drift_model()] drifts) with the drift drawn by `"conjugate"` or
#'     `"flat"` and no drift parameter fixed; for `"CIR"` (a shift would
#'     leave the positive values) and otherwise the kernel is
#'     `"interweave"`, draw for draw. Where the moves run, the drift's
#'     conditional is formed from the data's information plus the prior's
#'     precision. For `"OU"` with any value not observed, further moves
#'     update the drift and diffusion parameters with the whole imputed path
#'     integrated out (its Euler chain is linear and Gaussian, so a Kalman
#'     filter gives the likelihood of the data exactly): along the ridge of
#'     drift parameters that give the observed coordinate the same law,
#'     across it, the observed coordinate's sigma, the scaling and sign of
#'     the hidden coordinate and the mean (these in place of the moves of
#'     the hidden coordinate above, which then do not run); the path is then
#'     drawn from its exact conditional, in place of the path moves where the
#'     data have no measurement error and the run draws from its own
#'     streams (as by default): the path moves then do not run, no
#'     acceptance rate of theirs is reported and their proposals are not
#'     tuned. For the other models whose drift is
#'     linear in the hidden coordinate given the other (`"FHN"` and
#'     `"FHN5"` with `x2` hidden, [drift_model()] drifts found linear in
#'     it), a block move runs where the moves of the hidden coordinate above
#'     run: random walks of the diffusion coefficients with that
#'     coordinate's imputed path integrated out, then the whole path drawn
#'     from its exact conditional given the other coordinate's path (a
#'     Kalman filter and backward sampling); the drift's draw that follows
#'     sees the new path. On "FHN" with x2 hidden it gives 2 to 30 times the
#'     effective draws per second of the kernel without it, at about 2 times
#'     the cost of an iteration of `"interweave"`. It is off by default with a
#'     noise sd estimated (`noise = "estimate"`), where it gave sigma1 and
#'     tau1 fewer effective draws per second; `options(KESOL.hidden_block =
#'     FALSE)` turns it off, `TRUE` on. By default it also does not run on
#'     data of more than 8192 grid rows in all (about 800 observations at 10
#'     grid rows per interval): its filter runs on one thread and would hold
#'     back the threads that share the path's work there.
#'     With both coordinates observed its draws
#'     are those of `"interweave"`, and for the other models also with values
#'     missing only here and there. An iteration costs about 1.3 to 1.5 times
#'     one of `"interweave"` (2 to 2.5 times for `"OU"` and about 2 times for
#'     the block move's models with a hidden coordinate).}
#'   \item{`"interweave"`}{the classic moves below, then two
#'     further moves of the diffusion coefficients that hold the hidden values
#'     fixed on the standardized scale, \eqn{u = (x - r) / \sigma} around a
#'     reference \eqn{r}, so that they follow sigma (the non-centred form,
#'     interwoven with the classic centred one): a random walk on
#'     `log(c(sigma1, sigma2))` with covariance `proposal$diff_nc_cov`, and,
#'     once a pilot run has given draws, an independence proposal from a
#'     Gaussian fitted to the pilot's draws of `log(c(sigma1, sigma2))` with
#'     twice their covariance. The reference is the pilot's mean of every
#'     hidden value (the starting values before any pilot, or without
#'     tuning). With values not observed, a block move follows the point
#'     moves: the hidden values of each coordinate at `proposal$block_size`
#'     consecutive times are moved together by a proposal that keeps a share
#'     `proposal$block_corr` of their deviation from the Brownian-bridge
#'     mean, with windows shifted by half a block every other iteration. The
#'     extra moves cost about a fifth more per iteration and mix sigma far
#'     better when a coordinate is hidden (see the benchmark
#'     `bench/bench_kernels.R`).}
#'   \item{`"classic"`}{only the updates below, each once per iteration;
#'     without tuning its draws are those of the library's `Estfun` entry on
#'     its data.}
#' }
#'
#' Drift methods:
#' \describe{
#'   \item{`"conjugate"`}{a draw from the Gaussian conditional posterior under
#'     the Gaussian prior `prior$drift_mean`, `prior$drift_cov` (the default).}
#'   \item{`"flat"`}{a draw from the Gaussian conditional posterior under a flat
#'     prior. Where the data carry nothing about some direction of the drift
#'     parameters (a drift such as `-a * x1 - b * x1`), that posterior is
#'     improper and the run stops with an error naming them; `"conjugate"`
#'     then holds that direction by its prior.}
#'   \item{`"random_walk"`}{a random-walk Metropolis-Hastings step with proposal
#'     covariance `proposal$drift_cov` under the Gaussian prior. This is the
#'     default when some, but not all, drift parameters are fixed: the two
#'     direct draws then take the free parameters from their joint Gaussian,
#'     not from their distribution given the fixed ones.}
#' }
#'
#' @section Correlated Brownian motions:
#' By default (`diffusion = "diagonal"`) each coordinate has its own
#' Brownian motion, independent of the other's. With
#' `diffusion = "correlated"` they have correlation `rho`, a parameter
#' beside `sigma1` and `sigma2`: the increments of the noise over a time
#' `dt` have covariance `dt * Sigma`,
#' `Sigma = [sigma1^2, rho sigma1 sigma2; rho sigma1 sigma2, sigma2^2]`.
#' Two stock indices, two interest rates or predator and prey under one
#' weather move together beyond what any drift gives; `rho` is that
#' co-movement of their shocks. It is available for the models of constant
#' diffusion (`"OU"`, `"FHN"`, `"FHN5"`, [drift_model()] drifts), not for
#' `"CIR"`, whose diffusion depends on the state.
#'
#' Prior: `(1 + rho) / 2` is Beta(a, b), by default `a = b = 2` (mean 0, sd
#' 0.45 on `rho`, no mass piled at -1 or 1); `prior = list(rho = c(a, b))`
#' sets it (`c(1, 1)` is uniform on (-1, 1)). [prior_summary()] and
#' [print()][print.kesol_fit] show it. `fixed = c(rho = 0.3)` holds it
#' fixed like any other parameter, `init = c(rho = )` sets its start (by
#' default the correlation of the increments observed together, or 0).
#'
#' The sampler works in the coordinates \eqn{y = F^{-1} x}{y = F^-1 x},
#' `F` the lower Cholesky factor of `Sigma`, where the noise is standard: the
#' path's bridges between observations are then correlated bridges in `x`,
#' the Euler likelihood has the full covariance, and the drift's conditional
#' is Gaussian by generalised least squares (formed from precisions). The
#' sigma moves hold `rho`; each iteration then makes a random walk on
#' `atanh(rho)` (step `proposal$rho_step`, tuned like the other walks) with
#' the bridge noise and the hidden values fixed on the original scale;
#' then (kernels `"collapse"` and `"interweave"`, both sigma free, once a
#' pilot run has given draws) an independence proposal of
#' `(log(sigma1), log(sigma2), atanh(rho))` from a Gaussian fitted to the
#' pilot's draws with twice their covariance, since the posterior couples
#' sigma and `rho`; and, with values not observed, a walk on `atanh(rho)`
#' with the hidden values held as standardized increments, so that they
#' follow `rho`. The moves of hidden
#' values propose from their Gaussian law given the other coordinate at the
#' same time. The block moves run for windows of `x2`, and of `x1` where
#' `x2` is hidden throughout the window. The collapsing kernel's
#' translation, scaling and sign flip of a coordinate hidden throughout a
#' series run with `"correlated"` too, the drift integrated out under the
#' full covariance: the scaling `x -> a x` of the hidden coordinate takes
#' its sigma to `|a|` times it and `rho` to `sign(a) * rho`, so the flip
#' turns `rho`'s sign with the hidden coordinate's (with `rho` fixed at a
#' value other than 0 the flip does not run). Its `"OU"` moves with the path
#' integrated out and the block move of a hidden coordinate (see `kernel`)
#' assume a diagonal diffusion and are off with `"correlated"`. With measurement
#' error (`noise`), the states at noisy values are proposed from that law
#' times their measurement's density; a free `tau` takes its slice step and
#' then, in place of its joint walk with `sigma` (which assumes a diagonal
#' diffusion), a walk on `log(tau)` alone that holds the standardized
#' residuals, so that the states follow `tau`.
#'
#' With a coordinate hidden, `rho` is weakly identified: the hidden
#' coordinate's own shocks are never seen, and `rho` shows only through the
#' drift of the observed one, so its posterior stays close to its prior (the
#' identification warning says so). Fix it, or give it a narrow prior, when
#' other knowledge pins it.
#'
#' An iteration costs about 1.1 to 1.2 times one of the diagonal fit of the
#' same data (see `bench/bench_correlated.R`).
#'
#' @section Run length, tuning and chains:
#' Each chain runs `iter` iterations; the first `burnin` are the warm-up and
#' every `thin`-th state after them is kept, so the fit holds
#' `floor(iter / thin) - floor(burnin / thin)` draws per chain, all of them.
#' A partial fit also keeps the parameters at every `thin`-th iteration of
#' the warm-up (or at fewer, at most 1000) (`fit$warmup`, and `as.array(fit, inc_warmup = TRUE)`; a whole
#' fit with `options(KESOL.keep_warmup = TRUE)`).
#' `update(fit, more = n)` runs every chain `n` iterations further, from its
#' last state, with the draws one longer run with the same `burnin` and pilot
#' runs would have given ([update.kesol_fit()]).
#'
#' With `tune = TRUE`, each chain first runs from 3 to 6 pilot runs of
#' `iter / 40` iterations (at least 100, at most 500; or of `tune` iterations
#' when `tune` is a number). After each, the proposal covariances of the
#' diffusion random walks (and of the drift for `"random_walk"`) are scaled,
#' and those of the drift and of the non-centred diffusion walk given the
#' shape of the pilot draws, and the correlations `path_corr`, `point_corr`
#' and `block_corr` are moved, toward acceptance rates between 0.25 and 0.45;
#' the interweaving kernel also takes its reference and independence proposal
#' from each pilot run. The pilot runs stop after the third once all rates are
#' in that range. The main
#' run starts from the last pilot state with the tuned proposals, which are
#' kept in the fit and reported by [summary()][summary.kesol_fit]. The pilot
#' iterations come on top of `iter`.
#'
#' All random numbers come from R's generator or from streams seeded by it
#' (see Threads), so `set.seed()` before the call (or the argument `seed`)
#' reproduces the fit. A single chain continues R's
#' current stream (without `seed`). Several
#' chains run through [future.apply::future_lapply()] when future.apply is
#' installed, so the plan set with [future::plan()] decides where they run
#' (sequentially, in parallel R sessions, on a cluster); the package never sets
#' a plan. Each chain gets its own L'Ecuyer-CMRG stream, made from R's current
#' stream, and the same streams are used when future.apply is not installed
#' (or with `options(KESOL.use_future = FALSE)`): the same `set.seed()` gives
#' the same chains whatever the plan and the number of workers.
#'
#' @section Threads:
#' With `threads = k`, each chain runs its updates of the path, the hidden
#' values and the blocks on `k` threads: series by series and, within a
#' series, over stretches of times that do not touch each other (every other
#' stretch, then the others), and it sums the drift's statistics in parallel.
#' The updates of the parameters themselves stay on one thread, but the
#' Kalman filter that "OU" with a hidden coordinate runs for them (kernel
#' `"collapse"`) takes the threads too: a series of more than 4096 imputed
#' grid points is filtered in blocks of about that many, composed in order,
#' and its path drawn block by block. Every
#' stretch draws from its own random stream, made from the chain's seed
#' (one draw of R's generator at the start of each run) and the iteration,
#' so the draws are identical for any number of threads, and `set.seed()` or
#' `seed` reproduce them as before. `threads` is per chain: chains that run
#' at once on future workers each use `threads` threads, so keep the chains
#' that run at once times `threads` within the machine's cores (a warning
#' says when it exceeds [parallel::detectCores()], or
#' `getOption("KESOL.cores")` where that is set, for example to the cores
#' a cluster job was given). With `options(KESOL.serial_draws = TRUE)` the
#' sampler draws every number from R's generator in one sequence, on one
#' thread, as releases before threads did (and reproduces their fits).
#' Threads pay off for long series and many
#' series (thousands of observations); for short ones one thread is as fast,
#' and a run takes fewer threads than `threads` when its work is too small
#' to share: no more than it has stretches of times to run at once, nor more
#' than one per about 4000 points of its imputed paths (the draws are the
#' same either way).
#' To fit many data sets, or to run chains on other machines, see the
#' vignette's section on many fits with future's backends
#' (`vignette("getting-started", package = "KESOL")`).
#'
#' @section Progress:
#' With `progress = TRUE` a progress bar with the time left is shown. A chain
#' run in the R session shows a cli progress bar; chains on future workers
#' report through progressr when it is installed, shown with progressr's
#' handlers if you have set any, and with a cli bar otherwise.
#'
#' @section Stopping early:
#' Ctrl-C (or Esc), a time limit ([setTimeLimit()], `R.utils::withTimeout()`)
#' or a failed chain stops every chain within about a second, in the R
#' session and on future workers alike, and the iterations done so far are
#' kept. The result is a partial fit: its element `partial` says why the run
#' stopped and how far each chain came, [print()][print.kesol_fit] and
#' [summary()][summary.kesol_fit] say that it is partial, and it holds the
#' largest block of draws the chains offer (the chains that reached a common
#' number of kept draws, cut to that number; a run stopped in its pilot runs
#' has no draws; one stopped in its burn-in keeps its warm-up draws, which
#' `as.array()` shows). Every chain's state is kept, so that [update()][update.kesol_fit]
#' continues the run from where each chain stopped. After an interrupt it is returned with a warning
#' of class `kesol_warning_partial`. After an error it is the element `fit`
#' of the error, which is raised after a warning that says so: a time limit
#' or another error of R code is raised as R raised it (so that
#' `tryCatch(error = )` catches it), a failure of the library as an error of
#' class `kesol_error_engine` that says what failed, in which chain and
#' iteration, and what to try. A future worker that dies is such a failure
#' of its chain; the plan is then set up again, so that it has all its
#' workers for the next call.
#'
#' @section Memory:
#' The sampler keeps only the states of the kept draws (after the burn-in,
#' every `thin`-th), and the kept draws of the values not observed are
#' handed to the fit without a copy. With many values not observed they are
#' most of the result: `keep_latent = "summary"` keeps, in place of their
#' draws, a summary in fixed memory per value and chain (the running mean
#' and standard deviation, and P-square estimates of the 2.5, 25, 50, 75 and
#' 97.5 % quantiles, Jain and Chlamtac 1985, five markers per quantile), and
#' `keep_latent = "none"` keeps nothing of them. Means and standard deviations
#' of the summary are those of the kept draws up to rounding; the quantile
#' estimates are approximate. On draws of a chain with lag-one autocorrelation
#' about 0.7, 2000 draws per value, their mean error was 0.06 (2.5 %), 0.01
#' (50 %) and 0.04 (97.5 %) posterior standard deviations, and at most 0.4,
#' below the Monte Carlo error of the quantiles themselves; independent draws
#' give errors of a few hundredths of a standard deviation. Chains that mix
#' slowly give larger errors: keep all draws when the tails matter. With
#' several chains [latent_summary()] pools the means and standard deviations
#' exactly and averages the chains' quantile estimates. Pilot runs keep the
#' parameters and acceptance counts, and the latent values only when the
#' interweaving kernel needs their means.
#'
#' A run whose result would not fit is refused before it starts, with its
#' estimated size and how to reduce it: about twice the result (the kept
#' draws of every chain, 8 bytes per value) must be free, as the system, the
#' control group or the address-space limit of the process reports it, or as
#' set by `options(KESOL.memory_limit = bytes)`; and no array may hold 2^31
#' values or more.
#'
#' @param obs Observations (see Data): a data frame with a column `time` and
#'   one or two coordinate columns, such as the result of
#'   [simulate_diffusion()]; a data frame that also has a column `series`
#'   naming the series of each row; a list of such data frames, one per
#'   series; a `ts` object of one or two columns (its times and spacing are
#'   used); or a numeric vector or a one- or two-column matrix or data frame
#'   without times, at spacing `spacing`. Values not observed are `NA`.
#' @param spacing Time between consecutive observations of data without
#'   times. May be left out when `obs` has times (a `time` column or a `ts`).
#'   (Its old name `dt` still works, with a deprecation warning.)
#' @param model Drift model, required: `"OU"`, `"CIR"`, `"FHN"` or `"FHN5"`
#'   (see [simulate_diffusion()] for their drifts), or a drift of your own
#'   made by [drift_model()]; its parameters then carry your names in `init`,
#'   `fixed`, `prior` and every draw, and the names of its coordinates
#'   label print(), summary(), [latent_summary()], the draws and the plots
#'   (so do the names of the data's columns, such as `SMI` and `CAC`). A
#'   drift of your own is sampled by the sampler for irregular times,
#'   whatever the data. The unit coefficients of `"FHN"` and `"FHN5"` make
#'   their fit depend on the units of the data and of the time (see
#'   [simulate_diffusion()]); [drift_model()] gives their drift with free
#'   scales.
#' @param iter Number of iterations of each chain, burn-in included.
#' @param burnin Number of first iterations dropped; defaults to half of
#'   `iter`.
#' @param thin Keep every `thin`-th iteration after the burn-in.
#' @param chains Number of independent chains, 4 by default: several chains
#'   are what R-hat compares to judge convergence.
#' @param threads Number of threads of each chain, 1 by default (see
#'   Threads). The draws are the same for any number of threads.
#' @param tune `TRUE` to tune the proposals in pilot runs before the main run
#'   (see Run length, tuning and chains), `FALSE` to use them as given, or a
#'   whole number: the length of each pilot run.
#' @param progress Show a progress bar; by default only in interactive
#'   sessions.
#' @param steps_per_interval Euler steps of the imputed path per observation
#'   interval (at least 1): the path has `steps_per_interval - 1` imputed
#'   points between two observations. (It replaces `points_per_interval`,
#'   which counted both ends: `points_per_interval = m` is
#'   `steps_per_interval = m - 1`; the old name still works, with a
#'   deprecation warning.)
#' @param max_step Instead of `steps_per_interval`: the longest step of the
#'   imputed path; each interval gets as many steps as make them at most
#'   `max_step` long (at least 1).
#' @param init Starting values: a numeric vector named by parameters
#'   (`theta1`, ..., `sigma2`); parameters not named start at 0 (drift) or at
#'   the quadratic-variation estimate of the diffusion coefficient of an
#'   observed coordinate (1 for a latent one). An unnamed vector of all
#'   `p + 2` values is taken in parameter order.
#' @param fixed Parameters held fixed at given values, a numeric vector named
#'   by parameters, e.g. `c(theta1 = 0.5, sigma2 = 0.3)`. Fixed parameters
#'   keep their value in every draw.
#' @param kernel The moves made each iteration: `"collapse"` (the default),
#'   `"interweave"` or `"classic"` (see Updates). Fits made before
#'   `"collapse"` became the default are reproduced with
#'   `kernel = "interweave"`.
#' @param drift_method How the drift parameters are updated: `"conjugate"`,
#'   `"flat"` or `"random_walk"` (see Updates).
#' @param prior Prior settings, a list with any of
#'   \describe{
#'     \item{`drift_mean`, `drift_cov`}{mean (default 0) and covariance
#'       (default 100 times the unit matrix) of the Gaussian prior of the drift
#'       parameters; a single number or one value per parameter is recycled, a
#'       covariance may also be a matrix. Named by parameter (such as
#'       `c(theta2 = 1)`), a mean or variance is set for those parameters and
#'       left at its default for the others. `drift_cov` holds variances:
#'       `drift_cov = 0.01` is a standard deviation of 0.1, which print()
#'       and [prior_summary()] show.}
#'     \item{`drift_sd`}{instead of `drift_cov`: the prior's standard
#'       deviations (one number, one per parameter, or named by parameter),
#'       as brms and Stan write `normal(0, sd)`.}
#'     \item{`diff_mean`, `diff_cov`, `diff_sd`}{mean (default 0) and
#'       covariance (default 10 times the unit matrix), or standard
#'       deviations instead, of the Gaussian prior of
#'       `log(c(sigma1, sigma2))`.}
#'     \item{`rho`}{with `diffusion = "correlated"`, the shapes `c(a, b)` of
#'       the Beta prior of `(1 + rho) / 2` (default `c(2, 2)`; see Correlated
#'       Brownian motions).}
#'     \item{`tau`}{with `noise = "estimate"`, the scale of the half-normal
#'       prior of the noise sds (see Observations with error): one number,
#'       or named `tau1`, `tau2`.}
#'   }
#' @param proposal Proposal settings (starting points of the tuning), a list
#'   with any of
#'   \describe{
#'     \item{`diff_cov`}{covariance of the random walk on
#'       `log(c(sigma1, sigma2))` with the hidden values fixed (by default
#'       diagonal, with step sd \eqn{2.38 / \sqrt{2} / \sqrt{2 n_d}}, where
#'       \eqn{n_d} counts the intervals whose ends both observe coordinate d,
#'       or all intervals when there are none).}
#'     \item{`diff_nc_cov`}{covariance of the interweaving kernel's random walk
#'       on `log(c(sigma1, sigma2))` with the hidden values fixed on the
#'       standardized scale (by default as `diff_cov` for an observed
#'       coordinate, step sd 0.2 for a coordinate never observed over an
#'       interval).}
#'     \item{`block_size`, `block_corr`}{number of consecutive times moved
#'       together by the interweaving kernel's block moves (default 10, 0 for
#'       none) and the share their proposal keeps, in `[0, 1]` (default 0.5).}
#'     \item{`drift_cov`}{covariance of the drift random walk (default 0.01
#'       times the unit matrix), used by `"random_walk"`.}
#'     \item{`path_corr`}{share of the current noise kept by the path proposals,
#'       in `[0, 1]` (default 0.5).}
#'     \item{`point_corr`}{share of the current value kept by the proposals of
#'       the hidden values at each time, in `[0, 1]` (default 0.5).}
#'     \item{`rho_step`}{with `diffusion = "correlated"`, the step sd of the
#'       random walks on `atanh(rho)` (by default 2.4 over the square root of
#'       the number of intervals with both coordinates observed at both
#'       ends, or 0.3 with fewer than 10).}
#'   }
#' @param hidden Settings of the values not observed (the hidden
#'   coordinate and every `NA`; the old name `latent` still works, with a
#'   deprecation warning): a list with any of
#'   \describe{
#'     \item{`init`}{their starting values: one number, or one per value in
#'       the order of [latent_summary()]. By default hidden values start on
#'       the line between the nearest observed values of their coordinate in
#'       their series, or at the mean of its observed values in other series;
#'       a coordinate observed nowhere starts at 0 (for `"CIR"` at the mean of
#'       the other coordinate).}
#'     \item{`mean`, `var`}{mean (default 0) and variance (default 100) of the
#'       Gaussian prior of a hidden coordinate's standardized value
#'       `x / sigma` (`2 * sqrt(x) / sigma` for `"CIR"`) at the first
#'       observation time of a series; one number, or one per coordinate.}
#'   }
#' @param noise Measurement error of the observations (see Observations
#'   with error): `NULL` (the default) for exact data, a numeric vector of
#'   known noise sds named by coordinate (`c(x1 = 0.05)`, or by the name of
#'   its data column or [drift_model()] coordinate; a coordinate not named
#'   is exact), or `"estimate"` to estimate the noise sd of every
#'   observed coordinate (`tau1`, `tau2`).
#' @param keep_latent What is kept of the values not observed: `"all"` their
#'   draws (the default), `"summary"` their means, standard deviations and
#'   quantile estimates, or `"none"` (see Memory).
#' @param time_unit With dates or date-times as times: what one unit of time
#'   is, one of `"seconds"`, `"minutes"`, `"hours"`, `"days"`, `"weeks"`,
#'   `"years"`; by default the unit a simulated path carries, else `"days"`
#'   for dates and `"seconds"` for date-times.
#' @param seed `NULL` (the default: R's current stream, as `set.seed()` left
#'   it) or a whole number: the chains are then drawn from a generator seeded
#'   with it (one stream per chain made from it), the same fit whatever the
#'   session drew before and whatever the future plan, and the session's own
#'   generator is left as it was.
#' @param diffusion `"diagonal"` (the default): independent Brownian motions
#'   of the two coordinates; or `"correlated"`: Brownian motions with
#'   correlation `rho`, estimated (or fixed) beside `sigma1`, `sigma2` (see
#'   Correlated Brownian motions).
#' @param dt,points_per_interval,latent Deprecated: the old names of
#'   `spacing`, `steps_per_interval` (minus one) and `hidden`. Each gives a
#'   warning of class `"kesol_warning_deprecated"` and will be removed in a
#'   later release.
#' @param ... Not used: an argument of another sampler (`cores`, `warmup`,
#'   `refresh`, `newdata`, ...) is an error that names what to give instead
#'   (the future plan and `threads`, `burnin`, `progress`, `predict(times =
#'   )`).
#' @return An object of class `kesol_fit`: a list with
#'   \describe{
#'     \item{`draws`}{the parameter draws, an array
#'       `[iteration, chain, variable]` with variables `theta1`, ...,
#'       `sigma1`, `sigma2` (then `rho` with `diffusion = "correlated"`, and
#'       `tau1`, `tau2` when estimated).}
#'     \item{`latent`}{the draws of the values not observed, an array
#'       `[iteration, chain, value]` in the order of [latent_summary()]
#'       (`x2[i]` is x2 at the i-th time, `x1[s,i]` x1 at the i-th time of
#'       series s); `NULL` when everything was observed or with
#'       `keep_latent` other than `"all"`.}
#'     \item{`latent_summary`}{with `keep_latent = "summary"`, the chains'
#'       summaries of the values not observed (`count`, `mean`, `sd`,
#'       `probs`, and the quantile `markers`, an array
#'       `[value, marker, probability, chain]`); see [latent_summary()].}
#'     \item{`partial`}{`NULL` for a whole run; for a run stopped early, its
#'       `reason` ("interrupt", "time limit" or "error"), `message`,
#'       `condition`, and per chain (`chains`) its `stage` ("main", "tuning",
#'       "start", "worker" or "not started"), the main-run `iterations`
#'       done, its kept `draws` and whether they are in the fit (`kept`).}
#'     \item{`acceptance`}{acceptance records: `path` and `latent`, one row
#'       each (`[1, chain, interval]`, `[1, chain, time]`), the acceptance
#'       rate over the iterations after the burn-in per interval (all series in
#'       turn) and per time with a hidden value (`NULL` when there is none);
#'       `diffusion` and `drift` (`[iteration, chain]`, 1 accepted, 0
#'       rejected, `NULL` when that update does not run) for the kept
#'       iterations; for the interweaving kernel also `diffusion_nc` and
#'       `diffusion_ind` (the same for its two further sigma moves) and
#'       `block` (one rate per chain); with rho free `rho`, and with a noise
#'       sd estimated `noise` (`[chain, k]`), the rates of their walks.}
#'     \item{`proposal`, `tuning`}{per chain, the proposals of the main run and
#'       the record of the pilot runs (`NULL` without tuning).}
#'     \item{`data`, `settings`, `call`}{the observations and their times, the
#'       settings of the run and the call.}
#'     \item{`warmup`}{for a partial fit (see Stopping early), the parameters
#'       at every `thin`-th iteration of the burn-in (at most 1000 of them),
#'       an array like `draws`.}
#'     \item{`resume`, `seeds`, `job`}{what [update()][update.kesol_fit]
#'       continues the chains from: per chain its last state (with the bridge
#'       noise of every interval), its generator state and its proposals; the
#'       streams the chains started on; the run's settings.}
#'   }
#'   Methods: [print()][print.kesol_fit], [summary()][summary.kesol_fit],
#'   [update()][update.kesol_fit], [prior_summary()], [vcov()][vcov.kesol_fit],
#'   [confint()][vcov.kesol_fit], [logLik()][vcov.kesol_fit],
#'   [plot()][plot.kesol_fit], [coef()][coef.kesol_fit],
#'   [nobs()][nobs.kesol_fit], [simulate()][simulate.kesol_fit],
#'   [predict()][predict.kesol_fit], [as.array()][as.array.kesol_fit],
#'   [as.matrix()][as.matrix.kesol_fit], [coda::as.mcmc()] and
#'   [coda::as.mcmc.list()], and posterior's `as_draws_*()`, `variables()`,
#'   `ndraws()` and `nchains()` ([kesol_draws]).
#'
#'   When the run ends, R-hat above 1.01, a bulk or tail effective sample
#'   size below 100 per chain, an update that accepted no proposal or every
#'   proposal in a chain, a parameter that never moved, and weakly identified
#'   parameters are each reported by a warning of class
#'   `"kesol_warning_diagnostics"` (see [summary.kesol_fit()]).
#'   Drift updates whose system was so badly scaled that the matrix library
#'   would call it singular (its precisions spanning more orders of magnitude
#'   than double precision holds, as a `sigma` near 0 makes) are drawn
#'   exactly after rescaling and counted; a warning of class
#'   `"kesol_warning_numerics"` (its element `counts`: per chain) says how
#'   many and what the numbers of the data and settings suggest to change. A
#'   system singular even after rescaling fails the run (class
#'   `kesol_error_engine`).
#' @seealso [simulate_diffusion()], [latent_summary()]
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(2, 0, 0, 1, 1, -1),
#'                            sigma = c(0.5, 0.4), n = 101, dt = 0.1)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000)
#' fit
#' summary(fit)
#'
#' \donttest{
#' # Only the first coordinate observed: the second is imputed
#' obs <- path[, c("time", "x1")]
#' fit1 <- estimate_diffusion(obs, model = "OU", iter = 4000,
#'                            fixed = c(theta2 = 0, theta3 = 0, theta4 = 1,
#'                                      theta5 = 1, theta6 = -1, sigma2 = 0.4))
#' plot(fit1, which = "latent")
#'
#' # Two series at irregular times, with a third of x2 not observed
#' paths <- simulate_diffusion("OU", theta = c(2, 0, 0, 1, 1, -1),
#'                             sigma = c(0.5, 0.4), nsim = 2,
#'                             times = sort(runif(40, 0, 10)))
#' paths$x2[runif(80) < 1 / 3] <- NA
#' fit2 <- estimate_diffusion(paths, model = "OU", iter = 4000, max_step = 0.05,
#'                            fixed = c(sigma2 = 0.4))
#' fit2
#' head(latent_summary(fit2))
#' }
#' @export
estimate_diffusion <- function(obs, spacing = NULL, model, iter = 5000,
                               burnin = floor(iter / 2), thin = 1,
                               chains = 4, tune = TRUE, progress = interactive(),
                               steps_per_interval = 9, max_step = NULL, init = NULL,
                               fixed = NULL, drift_method = NULL, prior = list(),
                               proposal = list(), hidden = list(),
                               kernel = c("collapse", "interweave", "classic"),
                               keep_latent = c("all", "summary", "none"), time_unit = NULL,
                               seed = NULL, noise = NULL, threads = 1,
                               diffusion = c("diagonal", "correlated"),
                               dt, points_per_interval, latent, ...) {
  call <- caller_call(0)
  check_habits(match.call(expand.dots = FALSE)$..., call)
  # the arguments given by a variable or an expression, by value: update()
  # refits with them wherever the fit was made (inside a function, whose
  # variables are gone); constants are in the call, and the data are not
  # copied: the fit holds them as they were read
  given <- as.list(match.call())[-1]
  given <- names(given)[vapply(given, function(e) is.name(e) || is.call(e), logical(1))]
  args <- mget(setdiff(intersect(given, names(formals())), "obs"), environment())
  if (missing(obs)) obs <- missing_arg()
  if (!is.null(time_unit) && !is.null(obs)) attr(obs, "time_unit") <- time_unit
  if (missing(model)) model <- missing_arg()
  # the names of an earlier release, each with a warning
  if (!missing(dt)) spacing <- deprecated_arg("dt", "spacing", dt, spacing, call)
  if (!missing(latent)) hidden <- deprecated_arg("latent", "hidden", latent, hidden, call)
  steps <- if (!missing(steps_per_interval)) steps_per_interval
  if (!missing(points_per_interval)) {
    m <- check_number(points_per_interval, "points_per_interval", call,
      min = 2, max = 1e5, whole = TRUE, what = "a single whole number >= 2"
    )
    steps <- deprecated_arg("points_per_interval", "steps_per_interval", m - 1L, steps, call,
      note = " (`points_per_interval = m` counts both ends: it is `steps_per_interval = m - 1`)"
    )
  }
  settings <- check_estimation(
    obs = obs, dt = spacing, spacing_arg = if (missing(dt)) "spacing" else "dt", model = model, iter = iter, burnin = burnin, thin = thin,
    chains = chains, tune = tune, progress = progress,
    steps_per_interval = steps,
    max_step = max_step, init = init, fixed = fixed,
    drift_method = drift_method, prior = prior, proposal = proposal,
    latent = hidden, keep_latent = keep_latent, call = call, kernel = kernel, noise = noise,
    diffusion = diffusion
  )
  job <- new_job(settings)
  job$threads <- check_threads(threads, settings$chains, call)
  # the prior settings as given, to tell defaults from them in prior_summary()
  job$given <- list(prior = prior, hidden = hidden)
  check_job_size(job, call)
  runs <- with_seed(seed, run_chains(job, settings$chains, settings$progress), call)
  fit <- finish_chains(runs, job, call, match.call())
  fit$args <- args
  check_fit_end(fit, call)
}

# The diagnostics' warnings at the end of a whole run (a run cut short has
# said so already); the fit keeps how many, so that print() can repeat
# them.
check_fit_end <- function(fit, call) {
  if (!is.null(fit$partial)) {
    return(fit)
  }
  said <- 0L
  withCallingHandlers(
    warn_diagnostics(fit, call),
    kesol_warning_diagnostics = function(w) said <<- said + 1L
  )
  # the messages are those of diagnostic_problems(), made again by print()
  if (said > 0) fit$run_warned <- said
  fit
}

# Arguments of other samplers that estimate_diffusion() does not take, each
# with what it takes instead; any other extra argument is named as unknown.
habit_answers <- c(
  cores = "chains run one future each: set how many run at once with `future::plan(\"multisession\", workers = 4)`; `threads =` sets the threads of each chain",
  parallel_chains = "chains run one future each: set how many run at once with `future::plan(\"multisession\", workers = 4)`",
  warmup = "use `burnin =`, the iterations dropped at the start (`iter` counts them too)",
  iter_warmup = "use `burnin =`, the iterations dropped at the start (`iter` counts them too)",
  num_warmup = "use `burnin =`, the iterations dropped at the start (`iter` counts them too)",
  iter_sampling = "use `iter =`, the iterations of each chain burn-in included (`iter = burnin + iter_sampling`)",
  num_samples = "use `iter =`, the iterations of each chain burn-in included (`iter = burnin + num_samples`)",
  refresh = "use `progress = TRUE` or `FALSE` for the progress bar",
  verbose = "use `progress = TRUE` or `FALSE` for the progress bar",
  newdata = "the data are `obs`; predictions at future times come from `predict(fit, times = )`",
  data = "give the observations as `obs`",
  n_chains = "use `chains =`",
  nchains = "use `chains =`",
  control = "the proposals are tuned by `tune =` and started from `proposal =`",
  adapt_delta = "the proposals are tuned by `tune =` and started from `proposal =`",
  inits = "use `init =`"
)

check_habits <- function(dots, call) {
  if (length(dots) == 0) {
    return(invisible())
  }
  nms <- names(dots) %||% rep("", length(dots))
  if (any(!nzchar(nms))) {
    abort_arg("...", sprintf(
      "`estimate_diffusion()` takes its arguments after `obs`, `spacing` and `model` by name; %d unnamed extra argument%s given.",
      sum(!nzchar(nms)), plural(sum(!nzchar(nms)))
    ), call)
  }
  arg <- nms[1]
  answer <- habit_answers[arg]
  abort_arg(arg, if (!is.na(answer)) {
    sprintf("`%s` is not an argument of `estimate_diffusion()`: %s.", arg, answer)
  } else {
    sprintf("`%s` is not an argument of `estimate_diffusion()`; see `?estimate_diffusion` for its arguments.", arg)
  }, call)
}

# The value of the argument `new` given under its old name `old`, with a
# warning of class "kesol_warning_deprecated"; both given is an error.
deprecated_arg <- function(old, new, value, current, call, note = "") {
  if (!is.null(current) && !identical(current, list())) {
    abort_arg(old, sprintf("`%s` is the old name of `%s`; give only `%s`.", old, new, new), call)
  }
  warning(structure(
    class = c("kesol_warning_deprecated", "kesol_warning", "warning", "condition"),
    list(message = sprintf("`%s` is deprecated; use `%s`%s.", old, new, note), call = call)
  ))
  value
}
