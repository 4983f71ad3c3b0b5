#' Simulated paths and Brownian bridges
#'
#' [simulate_diffusion()] and [brownian_bridge()] return a data frame of class
#' `kesol_path`: a column `time` and one column per coordinate (`x1`, `x2`,
#' ...), with the settings of the simulation as attributes (`model`, `theta`,
#' `sigma`, `dt`, `method`). It works wherever a data frame does; its
#' `print()` method names what was simulated and shows the first rows, its
#' `plot()` method draws every coordinate against time.
#'
#' @param x A `kesol_path`.
#' @param n Number of rows printed.
#' @param xlab,ylab,main Axis labels and title.
#' @param col,lty Colours and line types of the coordinates.
#' @param ... `print()`: passed to [print.data.frame()]; `plot()`: passed to
#'   [graphics::matplot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 2, 0.5, -1),
#'                            sigma = c(0.3, 0.3), n = 200, dt = 0.1)
#' path
#' print(path, n = 3)
#' plot(path, main = "Ornstein-Uhlenbeck path")
#' bb <- brownian_bridge(start = 0, end = 1, n = 101)
#' plot(bb, col = "steelblue")
#' @name kesol_path
NULL
