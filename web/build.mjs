// Builds the servosim explorer into one self-contained HTML file: the page,
// its style, uPlot and the WebAssembly module servosim.mjs (which carries
// the WebAssembly inside), bundled by esbuild. The file opens from the
// file system (file://) or from any static host, and needs no network.
//
//   node build.mjs [--module build/wasm/src/wasm/servosim.mjs] [--out build/wasm/web/index.html]
//
// (paths relative to the project's root; `npm run build` in web/, or the
// CMake target `web` of the wasm preset.) The three examples/*/IN_FM.txt
// are built in as the page's presets, byte for byte.
import * as esbuild from 'esbuild';
import {mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {parseArgs} from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const {values: args} = parseArgs({
  options: {
    module: {type: 'string', default: path.join(root, 'build/wasm/src/wasm/servosim.mjs')},
    out: {type: 'string', default: path.join(root, 'build/wasm/web/index.html')},
  },
});
const modulePath = path.resolve(args.module);
const out = path.resolve(args.out);
try {
  statSync(modulePath);
} catch {
  console.error(`build.mjs: ${modulePath} is missing: build it first (cmake --workflow --preset wasm)`);
  process.exit(1);
}

// The examples: folder name, a label, the title from the table's first
// line ("servosim parameter table: a damped step response. ..."), the bytes.
function examples() {
  const dir = path.join(root, 'examples');
  return readdirSync(dir, {withFileTypes: true})
    .filter((d) => d.isDirectory())
    .map((d) => d.name)
    .sort()
    .flatMap((name) => {
      let bytes;
      try {
        bytes = readFileSync(path.join(dir, name, 'IN_FM.txt'));
      } catch {
        return [];
      }
      const firstLine = bytes.toString('latin1').split(/\r?\n/)[0];
      const title = (firstLine.match(/^[^:]*:\s*([^.]*)/) ?? [null, name])[1];
      const label = name.replace(/-/g, ' ').replace(/^./, (c) => c.toUpperCase());
      return [{name: `examples/${name}/IN_FM.txt`, label, title, base64: bytes.toString('base64')}];
    });
}

const resolvePlugin = {
  name: 'servosim',
  setup(build) {
    build.onResolve({filter: /^servosim-module$/}, () => ({path: modulePath}));
    build.onResolve({filter: /^servosim-examples$/}, () => ({path: 'examples', namespace: 'servosim'}));
    build.onLoad({filter: /^examples$/, namespace: 'servosim'}, () => ({
      contents:
        `const list = ${JSON.stringify(examples())};\n` +
        'export default list.map(({base64, ...e}) => ({...e, bytes: Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))}));\n',
      loader: 'js',
      watchFiles: [],
    }));
  },
};

const script = await esbuild.build({
  entryPoints: [path.join(here, 'src/main.js')],
  bundle: true,
  format: 'esm',
  target: 'es2022',
  minify: true,
  write: false,
  legalComments: 'inline',
  plugins: [resolvePlugin],
  logLevel: 'warning',
});
const style = await esbuild.build({
  stdin: {
    contents: ['uplot/dist/uPlot.min.css', './src/style.css'].map((f) => `@import ${JSON.stringify(f)};`).join('\n'),
    resolveDir: here,
    loader: 'css',
  },
  bundle: true,
  minify: true,
  write: false,
  logLevel: 'warning',
});

// The notices of what the page carries: uPlot's MIT licence asks for its
// copyright and permission notice in every copy.
const notices = ['uplot'].map((name) => {
  const dir = path.join(here, 'node_modules', name);
  const {version, license} = JSON.parse(readFileSync(path.join(dir, 'package.json'), 'utf8'));
  return `${name} ${version} (${license}):\n\n${readFileSync(path.join(dir, 'LICENSE'), 'utf8').trim()}`;
});

const js = script.outputFiles[0].text;
const css = style.outputFiles[0].text;
if (/<\/script/i.test(js) || /<\/style/i.test(css) || notices.some((n) => n.includes('--'))) {
  console.error('build.mjs: the bundle holds a closing tag and cannot be inlined');
  process.exit(1);
}
const page = readFileSync(path.join(here, 'src/index.html'), 'utf8')
  .replace('<!--NOTICES-->', () => `<!--\nThe servosim explorer carries:\n\n${notices.join('\n\n')}\n-->`)
  .replace('/*STYLE*/', () => css.trim())
  .replace('/*SCRIPT*/', () => js.trim());

// Written under a temporary name, then renamed: the page appears whole.
mkdirSync(path.dirname(out), {recursive: true});
const temporary = `${out}.${process.pid}.tmp`;
writeFileSync(temporary, page);
renameSync(temporary, out);
console.log(`build.mjs: wrote ${path.relative(process.cwd(), out) || out} (${Math.round(page.length / 1024)} KiB)`);
