# The compilation of a drift of one's own into the flat program that the
# library evaluates.

# The flat program the native code evaluates: features (monomial exponents
# and an optional function), terms by coordinate then parameter slot in the
# order written, and the stack code of the functions.
compile_drift <- function(terms, params, ctx) {
  features <- list()
  feature_keys <- character()
  fn_code <- list()
  rows <- list()
  for (d in 1:2) {
    for (t in terms[[d]]) {
      key <- feature_key(t)
      f <- match(key, feature_keys)
      if (is.na(f)) {
        fn <- -1L
        if (length(t$fac) > 0) {
          fn_code[[length(fn_code) + 1]] <- factor_code(t$fac, ctx)
          fn <- length(fn_code) - 1L
        }
        features[[length(features) + 1]] <- c(t$pow, fn)
        feature_keys <- c(feature_keys, key)
        f <- length(features)
      }
      slot <- if (t$param == "") 0L else match(t$param, params)
      rows[[length(rows) + 1]] <- c(d - 1L, slot, f - 1L, length(rows))
      rows[[length(rows)]] <- c(rows[[length(rows)]], t$coef)
    }
  }
  tab <- do.call(rbind, rows)
  coefs <- tab[, 5]
  ord <- order(tab[, 1], tab[, 2], tab[, 4])
  ft <- matrix(unlist(features), ncol = 3, byrow = TRUE)
  ops <- unlist(lapply(fn_code, `[[`, "op"))
  vals <- unlist(lapply(fn_code, `[[`, "value"))
  list(
    p = length(params),
    feature_pow1 = as.integer(ft[, 1]), feature_pow2 = as.integer(ft[, 2]),
    feature_fn = as.integer(ft[, 3]),
    term_eq = as.integer(tab[ord, 1]), term_slot = as.integer(tab[ord, 2]),
    term_feature = as.integer(tab[ord, 3]), term_coef = as.double(coefs[ord]),
    code_op = as.integer(ops %||% integer()), code_value = as.double(vals %||% numeric()),
    fn_length = as.integer(vapply(fn_code, function(c) length(c$op), 0L))
  )
}

drift_ops <- c(
  x1 = 1L, x2 = 2L, constant = 3L, `+` = 4L, `-` = 5L, `*` = 6L, `/` = 7L, neg = 8L,
  `^` = 9L, exp = 10L, log = 11L, sqrt = 12L, sin = 13L, cos = 14L, tanh = 15L, abs = 16L,
  ipow = 17L
)

# Stack code of the product of the factors.
factor_code <- function(fac, ctx) {
  op <- integer()
  value <- numeric()
  emit <- function(o, v = 0) {
    op <<- c(op, drift_ops[[o]])
    value <<- c(value, v)
  }
  gen <- function(e) {
    if (is.numeric(e)) return(emit("constant", as.double(e)))
    if (is.name(e)) {
      s <- as.character(e)
      if (s %in% ctx$coords) return(emit(c("x1", "x2")[match(s, ctx$coords)]))
      return(emit("constant", eval_constant(e, ctx)))
    }
    f <- as.character(e[[1]])
    if (!any(all.names(e) %in% ctx$coords)) return(emit("constant", eval_constant(e, ctx)))
    if (f == "(") return(gen(e[[2]]))
    if (length(e) == 2 && f == "+") return(gen(e[[2]]))
    if (length(e) == 2 && f == "-") {
      gen(e[[2]])
      return(emit("neg"))
    }
    if (f == "^" && !any(all.names(e[[3]]) %in% ctx$coords)) {
      k <- eval_constant(e[[3]], ctx)
      if (k == round(k) && abs(k) <= 1024) {
        gen(e[[2]])
        return(emit("ipow", k))
      }
    }
    for (a in as.list(e)[-1]) gen(a)
    emit(f)
  }
  for (i in seq_along(fac)) {
    gen(fac[[i]])
    if (i > 1) emit("*")
  }
  list(op = op, value = value)
}
