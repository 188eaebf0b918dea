// Builds the page's files into one folder, the way the program embeds them:
//   node ui/tools/build_page.mjs <out folder> <generated folder> <list file>
// The script modules under ui/src are bundled by esbuild into assets/main-<hash>.js, the
// stylesheets into assets/main-<hash>.css; index.html is copied with those names put in; the
// fonts and their licence texts come from the @fontsource-variable packages. The list file
// names every written file (relative to the out folder), one a line, for the embedding tool.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const rootDir = resolve(uiDir, '..');
const [outDir, generatedDir, listFile] = process.argv.slice(2).map((p) => resolve(p));
if (!outDir || !generatedDir || !listFile) {
  console.error('usage: build_page.mjs <out folder> <generated folder> <list file>');
  process.exit(2);
}

const FONTS = [
  { pkg: 'bricolage-grotesque', file: 'bricolage-grotesque-latin-wght-normal.woff2', licence: 'bricolagegrotesque-OFL.txt' },
  { pkg: 'geist', file: 'geist-latin-wght-normal.woff2', licence: 'geist-OFL.txt' },
  { pkg: 'geist-mono', file: 'geist-mono-latin-wght-normal.woff2', licence: 'geistmono-OFL.txt' },
];

rmSync(outDir, { recursive: true, force: true });
mkdirSync(join(outDir, 'assets'), { recursive: true });
mkdirSync(join(outDir, 'fonts', 'licenses'), { recursive: true });
mkdirSync(join(outDir, 'icons'), { recursive: true });

const result = await build({
  entryPoints: { main: join(uiDir, 'src', 'main.js'), 'main-style': join(uiDir, 'src', 'main.css') },
  bundle: true,
  format: 'esm',
  target: ['chrome110', 'safari16'],
  minify: true,
  sourcemap: false,
  legalComments: 'none',
  outdir: join(outDir, 'assets'),
  entryNames: 'main-[hash]',
  // Fonts and icons are files of their own in the table, addressed from the stylesheet.
  external: ['/fonts/*', '/icons/*'],
  alias: { '@generated': generatedDir },
  metafile: true,
  logLevel: 'warning',
});

const written = Object.keys(result.metafile.outputs).map((p) => relative(outDir, resolve(rootDir, p)));
const script = written.find((p) => p.endsWith('.js'));
const style = written.find((p) => p.endsWith('.css'));
// esbuild names a CSS entry's output after the entry's own hash; both land as main-<hash>.*.
if (!script || !style) throw new Error(`unexpected esbuild outputs: ${written.join(', ')}`);

const html = readFileSync(join(uiDir, 'index.html'), 'utf8');
const page = html.replace('/assets/main.js', `/${script}`).replace('/assets/main.css', `/${style}`);
if (page === html || !page.includes(`/${script}`) || !page.includes(`/${style}`)) {
  throw new Error('index.html must reference /assets/main.js and /assets/main.css');
}
writeFileSync(join(outDir, 'index.html'), page);

const files = ['index.html', script, style];
for (const icon of readdirSync(join(uiDir, 'icons'))) {
  copyFileSync(join(uiDir, 'icons', icon), join(outDir, 'icons', icon));
  files.push(`icons/${icon}`);
}
for (const font of FONTS) {
  const pkgDir = join(rootDir, 'node_modules', '@fontsource-variable', font.pkg);
  copyFileSync(join(pkgDir, 'files', font.file), join(outDir, 'fonts', font.file));
  copyFileSync(join(pkgDir, 'LICENSE'), join(outDir, 'fonts', 'licenses', font.licence));
  files.push(`fonts/${font.file}`, `fonts/licenses/${font.licence}`);
}
writeFileSync(listFile, `${files.join('\n')}\n`);
