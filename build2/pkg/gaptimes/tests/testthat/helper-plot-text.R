# Where the text of a base graphics plot lands. plot_text_boxes() runs
# `expr` on the current device with graphics::title(), graphics::mtext()
# and graphics::legend() traced, and returns a row per piece of text drawn:
# its kind and text, its horizontal extent (left, right) and the region it
# must lie in (lo, hi), in inches from the left edge of the device. The
# region of a title or of margin text is its figure region (its own panel,
# so that the titles of neighbouring panels cannot run into each other), of
# outer text the device, of a note inside the plot (mtext() at a negative
# line) and of a legend (its box, which holds its entries
# and its title) the plot region, beyond which it is clipped. Text in the
# bottom margin also reports `below`: how far its lower edge sits below the
# edge of the margin, in lines (> 0: cut off at the bottom of the figure).
plot_text_boxes <- function(expr) {
  boxes <- list()
  add <- function(kind, text, left, right, lo, hi, below = 0) {
    boxes[[length(boxes) + 1L]] <<- data.frame(kind = kind, text = text, left = left,
                                               right = right, lo = lo, hi = hi,
                                               below = below)
  }
  # the figure and plot regions of the current panel, in device inches
  fig_in <- function() graphics::par("fig")[1:2] * graphics::par("din")[1L]
  plt_in <- function() {
    f <- fig_in()
    f[1L] + graphics::par("plt")[1:2] * diff(f)
  }
  user_in <- function(x) graphics::grconvertX(x, "user", "inches")
  on_title <- function(main, dots, outer) {
    if (is.null(main) || !length(main) || is.language(main) || isTRUE(outer)) return()
    cex <- if (is.null(dots$cex.main)) graphics::par("cex.main") else dots$cex.main
    font <- if (is.null(dots$font.main)) graphics::par("font.main") else dots$font.main
    w <- graphics::strwidth(as.character(main), units = "inches", cex = cex, font = font)
    mid <- mean(plt_in())
    add("title", as.character(main), mid - w / 2, mid + w / 2, fig_in()[1L], fig_in()[2L])
  }
  on_mtext <- function(text, side, line, outer, at, adj, cex, font) {
    if (!(side %in% c(1, 3))) return()
    # mtext()'s cex is absolute (not scaled by par("cex"), unlike strwidth()'s),
    # and a margin line is par("cex") characters high
    cex <- (if (is.na(cex)) 1 else cex) / graphics::par("cex")
    font <- if (is.na(font)) graphics::par("font") else font
    adj <- if (is.na(adj)) graphics::par("adj") else adj
    text <- as.character(text)
    w <- graphics::strwidth(text, units = "inches", cex = cex, font = font)
    if (outer) {
      region <- c(0, graphics::par("din")[1L])
      x <- if (all(is.na(at))) adj * region[2L] else at
    } else {
      # a note inside the plot (a negative line) must stay inside the plot
      region <- if (line < 0) plt_in() else fig_in()
      x <- if (all(is.na(at))) plt_in()[1L] + adj * diff(plt_in()) else user_in(at)
    }
    below <- if (side == 1 && !outer) line + cex - graphics::par("mar")[1L] else 0
    add("mtext", text, x - adj * w, x + (1 - adj) * w, region[1L], region[2L], below)
  }
  on_legend <- function(box, legend) {
    r <- box$rect
    add("legend", paste(legend, collapse = " | "), user_in(r$left), user_in(r$left + r$w),
        plt_in()[1L], plt_in()[2L])
  }
  ns <- asNamespace("graphics")
  suppressMessages({
    trace("title", where = ns, print = FALSE,
          tracer = bquote(.(on_title)(main, list(...), outer)))
    trace("mtext", where = ns, print = FALSE,
          tracer = bquote(.(on_mtext)(text, side, line, outer, at, adj, cex, font)))
    trace("legend", where = ns, print = FALSE,
          exit = bquote(.(on_legend)(returnValue(), legend)))
  })
  on.exit(suppressMessages({
    untrace("title", where = ns)
    untrace("mtext", where = ns)
    untrace("legend", where = ns)
  }), add = TRUE)
  force(expr)
  out <- do.call(rbind, boxes)
  # a hundredth of an inch to spare for rounding
  out$inside <- out$left >= out$lo - 0.01 & out$right <= out$hi + 0.01 & out$below <= 0.05
  out
}
