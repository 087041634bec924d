// Figures of the browser benchmarks: median, 95th percentile and spread of
// a list of milliseconds.
export function quantile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

export function stats(xs) {
  if (!xs.length) return 'no samples';
  const s = [...xs].sort((a, b) => a - b);
  const f = (v) => v.toFixed(1);
  return `median ${f(quantile(s, 0.5))} ms, p95 ${f(quantile(s, 0.95))} ms, ` +
      `min ${f(s[0])}, max ${f(s[s.length - 1])} (n=${s.length})`;
}
