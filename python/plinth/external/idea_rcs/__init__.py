"""Input model of the reinforced cross-section checker (module ``objects``)."""
