"""Edge detection on top of _kalvexon."""
