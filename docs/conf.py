# The site: guides in Markdown (MyST) and the API reference rendered from the type stubs.
# Build: python -m sphinx -W docs docs/_build
project = "PyOndo"
extensions = ["myst_parser", "autoapi.extension"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
myst_heading_anchors = 3
autoapi_dirs = ["../stubs"]
autoapi_file_patterns = ["*.pyi"]
autoapi_options = ["members", "undoc-members", "show-module-summary", "imported-members"]
autoapi_keep_files = False
autoapi_root = "autoapi"
exclude_patterns = ["_build"]
html_theme = "furo"
html_title = "PyOndo"
html_show_copyright = False  # no holder named yet: the licence is Apache-2.0 without one
html_show_sphinx = False


def setup(app):
    # The commented JSON documents of the guides: JSON with // comments, as JavaScript reads it.
    from pygments.lexers.javascript import JavascriptLexer

    app.add_lexer("jsonc", JavascriptLexer)
