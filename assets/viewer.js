// The viewer script; see assets/index.html for the page it drives.
